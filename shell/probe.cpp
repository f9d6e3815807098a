/*
 * Decides whether a host can be reached by opening a TCP connection to it under one deadline.
 * canConnect fixes that deadline first, spends part of it on the name look-up, which runs on a
 * detached thread, and leaves the rest to a non-blocking connect watched by poll. A failed look-up
 * or connection ends as false, and just one address of the name is tried.
 */
#include "shell/probe.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "capture/time_bounds.h"
#include "capture/unique_fd.h"

namespace downweb {
namespace {

using Clock = std::chrono::steady_clock;

struct AddressInfoDeleter {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

// The look-up's answer, shared with its thread: a thread whose look-up
// outlasts the wait is left to finish it alone, keeping this alive.
struct PendingLookup {
  std::mutex mutex;
  std::condition_variable answered;
  bool done = false;
  std::optional<in_addr> address;
};

std::optional<in_addr> lookUpWithin(const std::string& host, Clock::time_point deadline,
                                    const HostLookup& lookUp) {
  auto pending = std::make_shared<PendingLookup>();
  try {
    // The thread takes copies of the host and the look-up, because the caller's references may be
    // gone by the time a slow look-up returns.
    std::thread([pending, host, lookUp]() noexcept {
      std::optional<in_addr> address;
      try {
        // A look-up that throws leaves `address` empty and still sets `done`, so the waiter is
        // answered at once instead of at the deadline.
        address = lookUp(host);
      } catch (...) {
      }
      {
        std::lock_guard lock(pending->mutex);
        pending->address = address;
        pending->done = true;
      }
      pending->answered.notify_all();
    }).detach();
  } catch (...) {
    return std::nullopt;  // no thread to look it up on
  }
  std::unique_lock lock(pending->mutex);
  // The predicate covers an answer that came before the wait began, and spurious wake-ups.
  if (!pending->answered.wait_until(lock, deadline, [&] { return pending->done; })) return std::nullopt;
  return pending->address;
}

// Connects to `target` before `deadline`. A signal interrupts poll; the wait
// then goes on to the same deadline.
bool connectsBefore(sockaddr_in target, Clock::time_point deadline) {
  const UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) return false;
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd waiting{socket.get(), POLLOUT, 0};
  int ready = 0;
  do {
    // Rounded up: 0.4 ms left becomes a wait of 1 ms, not a poll that returns at once. Past the
    // deadline the max below gives 0; a negative timeout would wait without end.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    ready = ::poll(&waiting, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  int error = 0;
  socklen_t length = sizeof error;
  // poll reports a socket whose connect failed as ready too; SO_ERROR tells the two apart.
  return ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

}  // namespace

std::optional<in_addr> lookUpIpv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;  // the probe speaks IPv4 only
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
  const std::unique_ptr<addrinfo, AddressInfoDeleter> addresses(found);
  return reinterpret_cast<const sockaddr_in*>(addresses->ai_addr)->sin_addr;
}

bool canConnect(const std::string& host, std::uint16_t port, std::chrono::milliseconds bound,
                const HostLookup& lookUp) {
  const Clock::time_point deadline = Clock::now() + bound;
  const std::optional<in_addr> address = lookUpWithin(host, deadline, lookUp);
  if (!address) return false;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr = *address;
  target.sin_port = htons(port);
  return connectsBefore(target, deadline);
}

bool isNetOK(const std::string& website, std::uint16_t port, const HostLookup& lookUp) {
  return canConnect(website, port, probeBound, lookUp);
}

}  // namespace downweb
