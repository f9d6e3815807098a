#include "capture/worker_slot.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "capture/diagnostics.h"
#include "capture/download_worker.h"
#include "capture/failure.h"

namespace downweb {

struct WorkerSlot::Worker {
  explicit Worker(const FetchOptions& options) : fetcher(options) {}

  // Outlives the thread, so cancel() from another thread always finds it.
  PageFetcher fetcher;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::thread thread;

  bool waitFor(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex);
    return finished.wait_for(lock, bound, [&] { return done; });
  }
};

WorkerSlot::WorkerSlot() = default;

WorkerSlot::~WorkerSlot() { stop(); }

void WorkerSlot::start(std::shared_ptr<const LinkList> link, LogWrites log, const FetchOptions& options) {
  stop();
  auto worker = std::make_unique<Worker>(options);
  Worker* self = worker.get();
  self->thread = std::thread([self, link = std::move(link), log = std::move(log)]() {
    try {
      downWeb(*link, log, self->fetcher);
    } catch (const Cancelled&) {
      // Stopped by a new press or by the window closing: nothing to report.
    } catch (const std::exception& failure) {
      reportFailure(failure.what());
    }
    {
      std::lock_guard lock(self->mutex);
      self->done = true;
    }
    self->finished.notify_all();
  });
  worker_ = std::move(worker);
}

void WorkerSlot::stop() {
  if (!worker_) return;
  worker_->fetcher.cancel();
  worker_->thread.join();
  worker_.reset();
}

bool WorkerSlot::stopWithin(std::chrono::milliseconds bound) {
  if (!worker_) return true;
  worker_->fetcher.cancel();
  if (!worker_->waitFor(bound)) {
    // The process ends right after this; the thread must not be joined or
    // destroyed while it still runs.
    worker_->thread.detach();
    (void)worker_.release();
    return false;
  }
  worker_->thread.join();
  worker_.reset();
  return true;
}

bool WorkerSlot::waitUntilIdle(std::chrono::milliseconds bound) {
  return !worker_ || worker_->waitFor(bound);
}

}  // namespace downweb
