#include "capture/write_all.h"

#include <unistd.h>

#include <cerrno>

#include "capture/system_error.h"

namespace downweb {

int writeAll(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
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
