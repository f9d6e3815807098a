#include "capture/diagnostics.h"

#include <unistd.h>

#include <string>

#include "capture/text_escaping.h"
#include "capture/write_all.h"

namespace downweb {
namespace {

// A failure to write it has nowhere left to be reported.
void writeToStandardError(std::string_view line) noexcept { (void)writeAll(STDERR_FILENO, line); }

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
