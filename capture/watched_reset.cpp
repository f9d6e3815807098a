/*
 * Runs the output folder's reset on a second thread and bounds the time since its latest step
 * began, not the whole reset. Both threads share one WatchedReset: the new thread leaves a folder
 * or an exception there and sets `done` under the mutex, which the caller waits for. A reset that
 * ends in time is joined and its result handed on; a stalled one is abandoned and detached, and
 * the caller throws.
 */
#include "capture/watched_reset.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "capture/failure.h"
#include "capture/reset_steps.h"

namespace downweb {
namespace {

// What the reset's thread and the press share; the thread keeps its own
// share, so a reset left behind still has what it uses.
struct WatchedReset {
  ResetSteps steps;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::optional<OutputFolder> folder;
  std::exception_ptr failure;

  void run(const std::filesystem::path& path) noexcept {
    std::optional<OutputFolder> made;
    std::exception_ptr failed;
    try {
      made.emplace(resetOutputFolder(path, steps));
    } catch (const ResetAbandoned&) {
      // Given up: the press has failed already.
    } catch (...) {
      failed = std::current_exception();
    }
    std::lock_guard lock(mutex);
    folder = std::move(made);
    failure = failed;
    done = true;
    finished.notify_all();
  }
};

std::string stallText(std::chrono::milliseconds bound) {
  // Cut to whole seconds: 1500 ms reads as 1.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bound).count();
  return "the file system has not answered for " + std::to_string(seconds) +
         " seconds (a disk or a network file system that hangs); the press is given up, and the emptying is "
         "left to end by itself";
}

}  // namespace

OutputFolder resetOutputFolderWatched(const std::filesystem::path& folder,
                                      std::chrono::milliseconds stallBound) {
  auto reset = std::make_shared<WatchedReset>();
  std::thread thread([reset, folder] { reset->run(folder); });
  std::unique_lock lock(reset->mutex);
  for (;;) {
    const auto begun = reset->steps.lastBegun();
    if (reset->finished.wait_until(lock, begun + stallBound, [&] { return reset->done; })) break;
    // With a bound of 10 s and steps begun at 0 s and 7 s, the wait that ends at 10 s finds a
    // newer step and goes on to 17 s.
    if (reset->steps.lastBegun() == begun) {
      reset->steps.abandon();
      lock.unlock();
      thread.detach();
      throw Failure("emptying the folder " + folder.string(), stallText(stallBound));
    }
  }
  lock.unlock();
  thread.join();
  if (reset->failure) std::rethrow_exception(reset->failure);
  return std::move(*reset->folder);
}

}  // namespace downweb
