#include "tests/support/capture_test_entry.h"

#include <unistd.h>

#include <chrono>
#include <string_view>
#include <thread>

#include "capture/folder_reset_calls.h"
#include "capture/write_all.h"
#include "tests/support/confinement_probes.h"
#include "tests/support/saved_file_calls.h"

namespace downweb::test {
namespace {

int writeThatHangs(int, std::string_view) {
  (void)writeAll(STDERR_FILENO, "downweb-capture: a write hangs\n");
  for (;;) ::pause();
}

// A removal of ".downweb-part-stuck" hangs in the kernel, as one does while a
// stuck write holds the file on a network or user-space file system.
int removalThatHangs(int folder, const char* name, int flags) {
  if (std::string_view(name) == ".downweb-part-stuck") std::this_thread::sleep_for(std::chrono::seconds(30));
  return ::unlinkat(folder, name, flags);
}

}  // namespace

std::optional<int> runCaptureTestEntry(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  const std::string_view entry = argv[1];
  if (entry == "probe") return runConfinementProbes(argc - 2, argv + 2);
  if (entry == "stuck-writes") {
    SavedFileCalls calls = savedFileCalls();
    calls.writeAll = writeThatHangs;
    replaceSavedFileCalls(calls);
  } else if (entry == "no-unnamed-files") {
    replaceSavedFileCalls(withoutUnnamedFiles());
  } else if (entry == "reset-hangs") {
    replaceFolderResetCalls({removalThatHangs});
  } else {
    return 2;
  }
  return std::nullopt;
}

}  // namespace downweb::test
