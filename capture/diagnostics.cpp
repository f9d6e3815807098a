#include "capture/diagnostics.h"

#include <unistd.h>

#include <string>

namespace downweb {

void reportFailure(std::string_view message) {
  std::string line = "downweb: ";
  line.append(message);
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written <= 0) return;  // nowhere left to report to
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace downweb
