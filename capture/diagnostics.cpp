#include "capture/diagnostics.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "capture/text_escaping.h"

namespace downweb {
namespace {

void writeToStandardError(std::string_view line) noexcept {
  while (!line.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // nowhere left to report to
    line.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

void reportFailure(std::string_view message) noexcept {
  try {
    std::string line = "downweb: ";
    line += escapeControls(message);
    line += '\n';
    writeToStandardError(line);
  } catch (...) {
    // No memory for the line: say that much rather than end the process.
    writeToStandardError("downweb: a failure could not be reported: out of memory\n");
  }
}

}  // namespace downweb
