#pragma once
// Standard output that takes nothing until the test lets it: a link-list
// writer's thread sits in its first write, as on a pipe nobody reads.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "capture/link_list_output.h"

namespace downweb::test {

// Shared with the writer's thread, which may outlive the test's writer.
struct StuckOutput {
  std::mutex mutex;
  std::condition_variable wake;
  bool entered = false;
  bool released = false;
  std::string written;

  void release() {
    std::lock_guard lock(mutex);
    released = true;
    wake.notify_all();
  }
  bool hasEntered() {
    std::lock_guard lock(mutex);
    return entered;
  }
  std::string text() {
    std::lock_guard lock(mutex);
    return written;
  }
};

// The write for a LinkListWriter: it waits until `output` is released, then
// keeps what it was given.
inline ListPieceWrite stuckWrite(const std::shared_ptr<StuckOutput>& output) {
  return [output](std::string_view piece) {
    std::unique_lock lock(output->mutex);
    output->entered = true;
    // Bounded, so a writer that is never let go fails the test, not hangs it.
    output->wake.wait_for(lock, std::chrono::seconds(10), [&] { return output->released; });
    output->written.append(piece);
  };
}

}  // namespace downweb::test
