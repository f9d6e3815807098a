#include "shell/probe.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>

#include "capture/unique_fd.h"

namespace downweb {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds bound{3000};

// A listening socket on 127.0.0.1 at a port the system picks.
struct Listener {
  UniqueFd socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port = 0;

  explicit Listener(bool listening) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    port = ntohs(address.sin_port);
    if (listening) {
      EXPECT_EQ(::listen(socket.get(), 1), 0);
    }
  }
};

TEST(Probe, ConnectsToAListener) {
  Listener listener(true);
  EXPECT_TRUE(canConnect("127.0.0.1", listener.port, bound));
  EXPECT_TRUE(canConnect("localhost", listener.port, bound));
}

TEST(Probe, FailuresAreFalseAndQuick) {
  Listener bound_only(false);  // bound but not listening: the connection is refused
  for (const auto& [host, port] : {std::pair<std::string, std::uint16_t>{"127.0.0.1", bound_only.port},
                                   {"downweb-probe.invalid", 443},
                                   {"", 443},
                                   {"::1", 443}}) {  // no IPv4 address in it
    const auto start = Clock::now();
    EXPECT_FALSE(canConnect(host, port, bound)) << host;
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500)) << host;
  }
  EXPECT_FALSE(isNetOK("downweb-probe.invalid"));
}

}  // namespace
}  // namespace downweb
