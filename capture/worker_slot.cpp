#include "capture/worker_slot.h"

#include <condition_variable>
#include <exception>
#include <mutex>

#include "capture/diagnostics.h"
#include "capture/download_worker.h"
#include "capture/failure.h"

namespace downweb {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* unexpectedFailure = "downloading: an unexpected error ended the download";

// A diagnostic must not end the thread it reports from: if building it fails
// (no memory left), the fixed text is tried instead.
void reportSafely(const char* message) noexcept {
  try {
    reportFailure(message);
    return;
  } catch (...) {
  }
  try {
    reportFailure(unexpectedFailure);
  } catch (...) {
  }
}

}  // namespace

struct WorkerSlot::Worker {
  Worker(const FetchOptions& options, OutputFolder folder) : fetcher(options), folder(std::move(folder)) {}

  // Shared by the slot and the thread, so cancel() from another thread always
  // finds it and a worker left running keeps what it uses.
  PageFetcher fetcher;
  OutputFolder folder;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;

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
    } catch (const std::exception& failure) {
      // A stopped worker's failure (its folder gone) is no one's business.
      if (!fetcher.cancelled()) reportSafely(failure.what());
    } catch (...) {
      if (!fetcher.cancelled()) reportSafely(unexpectedFailure);
    }
    try {
      {
        std::lock_guard lock(mutex);
        done = true;
      }
      finished.notify_all();
    } catch (...) {
    }
  }
};

WorkerSlot::WorkerSlot() = default;

WorkerSlot::~WorkerSlot() { stop(); }

void WorkerSlot::start(std::shared_ptr<const LinkList> link, LogWrites log, const FetchOptions& options,
                       OutputFolder folder) {
  stop();
  auto worker = std::make_shared<Worker>(options, std::move(folder));
  thread_ = std::thread(
      [worker, link = std::move(link), log = std::move(log)]() noexcept { worker->run(*link, log); });
  worker_ = std::move(worker);
}

void WorkerSlot::stopUntil(Clock::time_point deadline) {
  if (!worker_) return;
  worker_->fetcher.cancel();
  if (worker_->waitUntil(deadline)) {
    thread_.join();
  } else {
    thread_.detach();
    stragglers_.push_back(worker_);
  }
  worker_.reset();
}

void WorkerSlot::stop() {
  stopUntil(Clock::now() + stopBound);
  const Clock::time_point now = Clock::now();
  std::erase_if(stragglers_, [&](const std::shared_ptr<Worker>& worker) { return worker->waitUntil(now); });
}

bool WorkerSlot::stopWithin(std::chrono::milliseconds bound) {
  const Clock::time_point deadline = Clock::now() + bound;
  stopUntil(deadline);
  std::erase_if(stragglers_,
                [&](const std::shared_ptr<Worker>& worker) { return worker->waitUntil(deadline); });
  return stragglers_.empty();
}

}  // namespace downweb
