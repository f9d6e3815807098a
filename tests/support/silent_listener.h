#pragma once
// A listener on 127.0.0.1 that never completes another handshake, for
// connect time-outs. With a backlog of 0 its accept queue is full once it
// holds one connection, which is never accepted; Linux then drops every
// further SYN (with or without SYN cookies), so a connect to it stays pending
// until the client gives up.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>

#include "capture/unique_fd.h"
#include "tests/support/wait.h"

namespace downweb::test {

class SilentListener {
 public:
  SilentListener() {
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address_;
    auto* const raw = reinterpret_cast<sockaddr*>(&address_);
    if (listener_.get() < 0 || queued_.get() < 0 || ::bind(listener_.get(), raw, length) != 0 ||
        ::getsockname(listener_.get(), raw, &length) != 0 || ::listen(listener_.get(), 0) != 0 ||
        ::connect(queued_.get(), raw, length) != 0)
      throw std::system_error(errno, std::generic_category(), "setting up the silent listener");
    // For a listening socket, tcpi_unacked is the length of its accept queue.
    if (!waitFor([this] {
          tcp_info info{};
          socklen_t size = sizeof info;
          return ::getsockopt(listener_.get(), IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
                 info.tcpi_unacked >= 1;
        }))
      throw std::runtime_error("the silent listener's accept queue never filled");
  }

  std::uint16_t port() const { return ntohs(address_.sin_port); }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
  }

 private:
  UniqueFd listener_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  UniqueFd queued_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in address_{};
};

}  // namespace downweb::test
