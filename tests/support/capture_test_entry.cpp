#include "tests/support/capture_test_entry.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <string_view>
#include <thread>

#include "capture/capture_channel.h"
#include "capture/capture_process.h"
#include "capture/folder_reset_calls.h"
#include "capture/unique_fd.h"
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

// A capture gone wrong, as a flaw a hostile page exploited could make it:
// after the press it speaks to the window as `how` says, then waits to be
// ended.
int misbehave(std::string_view how) {
  FrameReader reader(captureChannelFd);
  FrameWriter writer(captureChannelFd);
  Frame press;
  if (!reader.next(press)) return 0;
  if (how == "thousand-lines") {
    // A download's log lines, all at once, then the press's end.
    for (int line = 0; line < 1000; ++line) (void)writer.send(FrameKind::addMsg, "line\n");
    (void)writer.send(FrameKind::pressEnded, "");
  } else if (how == "chatter") {
    // Log lines as fast as the socket takes them, for ever.
    (void)writer.send(FrameKind::pressEnded, "");
    for (unsigned line = 0; writer.send(FrameKind::addMsg, "chatter " + std::to_string(line) + "\n");
         ++line) {
    }
    return 0;
  }
  if (how == "too-large-frame") {
    const std::uint32_t header[2] = {static_cast<std::uint32_t>(FrameKind::addMsg), 0xFFFFFFF0u};
    (void)writeAll(captureChannelFd, std::string_view(reinterpret_cast<const char*>(header), sizeof header));
  } else if (how.starts_with("list-")) {
    // A list whose descriptors are not the memory file and its pipe's read end.
    const UniqueFd line(::memfd_create("list", MFD_CLOEXEC));
    (void)writeAll(line.get(), "['never said to be whole']\n");
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return 1;
    const UniqueFd readEnd(ends[0]);
    const UniqueFd writeEnd(ends[1]);
    if (how == "list-without-pipe") (void)writer.send(FrameKind::linkList, "", {line.get()});
    if (how == "list-in-a-pipe") (void)writer.send(FrameKind::linkList, "", {readEnd.get(), readEnd.get()});
    if (how == "list-with-a-write-end")
      (void)writer.send(FrameKind::linkList, "", {line.get(), writeEnd.get()});
  } else if (how == "unknown-frame") {
    (void)writer.send(static_cast<FrameKind>(999), "");
  }
  for (;;) ::pause();
}

}  // namespace

std::optional<int> runCaptureTestEntry(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  const std::string_view entry = argv[1];
  if (entry == "probe") return runConfinementProbes(argc - 2, argv + 2);
  if (entry == "thousand-lines" || entry == "chatter" || entry == "too-large-frame" ||
      entry.starts_with("list-") || entry == "unknown-frame")
    return misbehave(entry);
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
