#include "capture/press_slot.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "capture/diagnostics.h"
#include "capture/failure.h"

namespace downweb {
namespace {

// An earlier press's text ("下载完成", or the refusal) would read as this
// press's outcome: the log is cleared, and the reason goes to standard error.
void reportPressFailure(PressContext& context, const char* message) noexcept {
  try {
    context.log.showMsg("");
  } catch (...) {
  }
  reportFailure(message);
}

}  // namespace

struct PressSlot::Press {
  explicit Press(const FetchOptions& options) : pageFetcher(options) {}

  PageFetcher pageFetcher;
  std::thread thread;
  mutable std::mutex mutex;
  mutable std::condition_variable finished;
  bool done = false;

  void run(const std::string& name, PressContext& context) noexcept {
    try {
      getLink(name, context, pageFetcher);
    } catch (const Cancelled&) {
      // Stopped: the window is closing.
    } catch (const std::bad_alloc&) {
      fail(context, "pressing 下载: out of memory");
    } catch (const std::exception& failure) {
      fail(context, failure.what());
    } catch (...) {
      fail(context, "pressing 下载: an unexpected error ended the press");
    }
  }

  void fail(PressContext& context, const char* message) noexcept {
    if (!pageFetcher.cancelled()) reportPressFailure(context, message);
  }

  void markDone() noexcept {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    finished.notify_all();
  }

  bool waitUntil(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mutex);
    return finished.wait_until(lock, deadline, [&] { return done; });
  }
};

PressSlot::PressSlot(PressContext& context) : context_(context) {}

PressSlot::~PressSlot() {
  if (!press_) return;
  stop();
  press_->thread.join();
}

bool PressSlot::busy() const {
  if (!press_) return false;
  std::lock_guard lock(press_->mutex);
  return !press_->done;
}

bool PressSlot::start(std::string name, std::function<void()> ended) {
  if (busy()) return false;
  // The last press has marked itself done: all that is left of its thread
  // is to return.
  if (press_) {
    press_->thread.join();
    press_.reset();
  }
  // A press that can't even start (no memory, no thread, no transfer
  // handle) fails like one that started: the window stays.
  try {
    auto press = std::make_shared<Press>(context_.fetchOptions);
    press->thread = std::thread([press = press.get(), &context = context_, name = std::move(name),
                                 ended = std::move(ended)]() noexcept {
      press->run(name, context);
      press->markDone();
      try {
        if (ended) ended();
      } catch (...) {
        reportFailure("pressing 下载: the window could not be told that the press ended");
      }
    });
    press_ = std::move(press);
    return true;
  } catch (const std::bad_alloc&) {
    reportPressFailure(context_, "pressing 下载: out of memory");
  } catch (const std::exception& failure) {
    reportPressFailure(context_, failure.what());
  }
  return false;
}

void PressSlot::stop() {
  if (press_) press_->pageFetcher.cancel();
}

bool PressSlot::waitUntil(std::chrono::steady_clock::time_point deadline) const {
  return !press_ || press_->waitUntil(deadline);
}

}  // namespace downweb
