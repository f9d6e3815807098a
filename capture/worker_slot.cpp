#include "capture/worker_slot.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>

#include "capture/diagnostics.h"
#include "capture/download_worker.h"
#include "capture/failure.h"
#include "capture/time_bounds.h"

namespace downweb {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

struct WorkerSlot::Worker {
  Worker(const FetchOptions& options, OutputFolder folder) : fetcher(options), folder(std::move(folder)) {}

  // Shared by the slot and the thread, so a stop from another thread always
  // finds it and a worker left running keeps what it uses.
  PageFetcher fetcher;
  OutputFolder folder;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;

  void waitForEnd() {
    std::unique_lock lock(mutex);
    finished.wait(lock, [&] { return done; });
  }

  bool waitUntil(Clock::time_point deadline) {
    std::unique_lock lock(mutex);
    return finished.wait_until(lock, deadline, [&] { return done; });
  }

  void run(const LinkList& link, const LogWrites& log) noexcept {
    // Whatever ends the download must not end the process.
    try {
      downWeb(link, log, fetcher, folder);
    } catch (const Cancelled&) {
      // Stopped by a new press or by the window closing: nothing to report.
    } catch (const std::bad_alloc&) {
      if (!fetcher.cancelled()) reportFailure("downloading: out of memory");
    } catch (const std::exception& failure) {
      // A stopped worker's failure (its folder gone) is no one's business.
      if (!fetcher.cancelled()) reportFailure(failure.what());
    } catch (...) {
      if (!fetcher.cancelled()) reportFailure("downloading: an unexpected error ended the download");
    }
    // Another window may press in this folder from now on.
    folder.endCapture();
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    finished.notify_all();
  }
};

WorkerSlot::WorkerSlot() = default;

WorkerSlot::~WorkerSlot() { stop(); }

void WorkerSlot::start(std::shared_ptr<const LinkList> link, const LogWrites& log,
                       const FetchOptions& options, OutputFolder folder) {
  if (worker_) throw std::logic_error("a download worker is still in the slot");
  auto worker = std::make_shared<Worker>(options, std::move(folder));
  // The log writes go with the thread alone, and are let go when it ends.
  thread_ = std::thread([worker, link = std::move(link), log]() noexcept { worker->run(*link, log); });
  worker_ = std::move(worker);
}

void WorkerSlot::stopUntil(Clock::time_point deadline) {
  if (!worker_) return;
  worker_->fetcher.cancel();
  // Once sealed, its folder takes no further name from it: a file it was
  // about to name can't turn up in the middle of the next reset.
  (void)worker_->folder.seal(deadline);
  if (worker_->waitUntil(deadline)) {
    thread_.join();
  } else {
    thread_.detach();
    stragglers_.push_back(worker_);
  }
  worker_.reset();
}

void WorkerSlot::stop() {
  stopUntil(Clock::now() + workerStopBound);
  const Clock::time_point now = Clock::now();
  std::erase_if(stragglers_, [&](const std::shared_ptr<Worker>& worker) { return worker->waitUntil(now); });
}

void WorkerSlot::waitForEnd() {
  if (!worker_) return;
  worker_->waitForEnd();
  thread_.join();
  worker_.reset();
}

bool WorkerSlot::stopWithin(std::chrono::milliseconds bound) {
  const Clock::time_point deadline = Clock::now() + bound;
  stopUntil(deadline);
  std::erase_if(stragglers_,
                [&](const std::shared_ptr<Worker>& worker) { return worker->waitUntil(deadline); });
  return stragglers_.empty();
}

}  // namespace downweb
