#include "shell/probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "capture/unique_fd.h"

namespace downweb {
namespace {

constexpr std::uint16_t probePort = 443;
constexpr std::chrono::milliseconds probeBound{3000};

struct AddressInfoDeleter {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

}  // namespace

bool canConnect(const std::string& host, std::uint16_t port, std::chrono::milliseconds bound) {
  addrinfo hints{};
  hints.ai_family = AF_INET;  // the probe speaks IPv4 only
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  const std::unique_ptr<addrinfo, AddressInfoDeleter> addresses(found);

  sockaddr_in target{};
  static_assert(sizeof target <= sizeof(sockaddr_storage));
  target = *reinterpret_cast<const sockaddr_in*>(addresses->ai_addr);
  target.sin_port = htons(port);

  const UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) return false;
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) return true;
  if (errno != EINPROGRESS) return false;

  // A signal interrupts poll; the wait then goes on to the same deadline.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  pollfd waiting{socket.get(), POLLOUT, 0};
  int ready = 0;
  do {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    ready = ::poll(&waiting, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  int error = 0;
  socklen_t length = sizeof error;
  return ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

bool isNetOK(const std::string& website) { return canConnect(website, probePort, probeBound); }

}  // namespace downweb
