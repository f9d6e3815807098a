#include "tests/support/loopback_sockets.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "tests/support/wait.h"

namespace downweb::test {

namespace {

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

BoundSocket::BoundSocket() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  address_.sin_family = AF_INET;
  address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address_;
  auto* const raw = reinterpret_cast<sockaddr*>(&address_);
  // The zeroed port asks the system for a free one; getsockname then overwrites address_ with the
  // port picked, which port() reads.
  if (!socket_ || ::bind(socket_.get(), raw, length) != 0 || ::getsockname(socket_.get(), raw, &length) != 0)
    fail("binding a socket to a free port on 127.0.0.1");
}

std::string BoundSocket::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

Listener::Listener(int backlog) {
  if (::listen(socket_.get(), backlog) != 0) fail("listening on 127.0.0.1");
}

SilentListener::SilentListener() : Listener(0), queued_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (!queued_ ||
      ::connect(queued_.get(), reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0)
    fail("filling the silent listener's accept queue");
  // For a listening socket, tcpi_unacked is the length of its accept queue.
  if (!waitFor([this] {
        // connect can return before the listener's side has queued the connection, so the count is
        // polled.
        tcp_info info{};
        socklen_t size = sizeof info;
        return ::getsockopt(socket_.get(), IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
               info.tcpi_unacked >= 1;
      }))
    throw std::runtime_error("the silent listener's accept queue never filled");
}

}  // namespace downweb::test
