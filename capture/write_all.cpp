/*
 * Writes a buffer through as many write calls as it takes, and puts the code it stopped with into
 * words.
 */
#include "capture/write_all.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "capture/system_error.h"

namespace downweb {

int writeAll(int fd, std::string_view bytes, std::size_t* written) noexcept {
  const std::size_t size = bytes.size();
  const int code = [&]() noexcept -> int {
    while (!bytes.empty()) {
      const ssize_t took = ::write(fd, bytes.data(), bytes.size());
      if (took < 0 && errno == EINTR) continue;
      // A descriptor left non-blocking by whoever started the program: wait
      // for room, as a blocking one would.
      if (took < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd room{fd, POLLOUT, 0};
        // Waits without a time limit; after a signal the write is simply tried again.
        if (::poll(&room, 1, -1) < 0 && errno != EINTR) return errno;
        continue;
      }
      if (took < 0) return errno;
      if (took == 0) return writeTookNothing;
      bytes.remove_prefix(static_cast<std::size_t>(took));
    }
    return 0;
  }();
  // `bytes` now holds just the unsent rest, so the count is right after a failure too: 10 bytes
  // with 6 left gives 4.
  if (written != nullptr) *written = size - bytes.size();
  return code;
}

std::string writeFailureText(int code) {
  return code == writeTookNothing ? "the output takes nothing" : systemError(code);
}

}  // namespace downweb
