#include "capture/diagnostics.h"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "capture/text_escaping.h"
#include "capture/write_all.h"

namespace downweb {
namespace {

// A failure to write it has nowhere left to be reported.
void writeToStandardError(std::string_view line) noexcept { (void)writeAll(STDERR_FILENO, line); }

class FailureQueue {
 public:
  // Never destroyed: the writer may still wait on it while the process ends.
  static FailureQueue& instance() {
    static FailureQueue* const queue = new FailureQueue;
    return *queue;
  }

  void add(std::string line) {
    std::lock_guard lock(mutex_);
    startWriterIfNeeded();
    if (waiting_.size() == waitingFailureLines) {
      waiting_.pop_front();
      ++dropped_;
    }
    waiting_.push_back(std::move(line));
    changed_.notify_all();
  }

  bool waitUntilWritten(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return waiting_.empty() && !writing_; });
  }

 private:
  // A forked child has the queue but not the thread; it starts its own.
  void startWriterIfNeeded() {
    if (writerOf_ == ::getpid()) return;
    std::thread([this] { writeForever(); }).detach();
    writerOf_ = ::getpid();
  }

  void writeForever() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !waiting_.empty(); });
      std::string text;
      if (dropped_ > 0) {
        text = "downweb: " + std::to_string(dropped_) + (dropped_ == 1 ? " diagnostic" : " diagnostics") +
               " dropped: standard error took no more\n";
        dropped_ = 0;
      }
      text += waiting_.front();
      waiting_.pop_front();
      writing_ = true;
      lock.unlock();
      writeToStandardError(text);
      lock.lock();
      writing_ = false;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> waiting_;
  std::size_t dropped_ = 0;
  bool writing_ = false;
  pid_t writerOf_ = 0;
};

FailureRoute failureRoute = nullptr;

}  // namespace

void routeFailures(FailureRoute route) noexcept { failureRoute = route; }

void reportFailure(std::string_view message) noexcept {
  if (failureRoute != nullptr) {
    failureRoute(message);
    return;
  }
  try {
    std::string line = "downweb: ";
    line += escapeControls(message);
    line += '\n';
    FailureQueue::instance().add(std::move(line));
  } catch (...) {
    // No memory for the line, or no thread to write it: say that much
    // rather than end the process (this one write may wait on standard error).
    writeToStandardError("downweb: a failure could not be reported: out of memory\n");
  }
}

bool waitUntilFailuresWritten(std::chrono::milliseconds bound) noexcept {
  try {
    return FailureQueue::instance().waitUntilWritten(bound);
  } catch (...) {
    return false;
  }
}

}  // namespace downweb
