#include "capture/write_all.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "capture/system_error.h"

namespace downweb {

int writeAll(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    // A descriptor left non-blocking by whoever started the program: wait
    // for room, as a blocking one would.
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd room{fd, POLLOUT, 0};
      if (::poll(&room, 1, -1) < 0 && errno != EINTR) return errno;
      continue;
    }
    if (written < 0) return errno;
    if (written == 0) return writeTookNothing;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

std::string writeFailureText(int code) {
  return code == writeTookNothing ? "the output takes nothing" : systemError(code);
}

}  // namespace downweb
