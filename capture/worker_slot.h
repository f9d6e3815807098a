#pragma once
// Holds the download worker that the latest press started. A new press stops
// it before it touches the output folder, so the folder is never removed under
// a writer and never two workers write at once; the window's closing stops it
// before the program ends, so no thread outlives main.

#include <chrono>
#include <memory>

#include "capture/link_list.h"
#include "capture/log_writes.h"
#include "capture/page_fetch.h"

namespace downweb {

class WorkerSlot {
 public:
  WorkerSlot();
  ~WorkerSlot();  // stops the worker
  WorkerSlot(const WorkerSlot&) = delete;
  WorkerSlot& operator=(const WorkerSlot&) = delete;

  // Starts downWeb on its own thread with the list itself, shared with the
  // standard-output writer. A worker still running is stopped first.
  void start(std::shared_ptr<const LinkList> link, LogWrites log, const FetchOptions& options);

  // Aborts the running worker's transfer and waits until it has ended. Its
  // unfinished file is removed and it makes no further log write.
  void stop();

  // As stop(), but gives up after `bound`; false if the worker is still
  // running then (the caller is about to end the process).
  bool stopWithin(std::chrono::milliseconds bound);

  // Waits until the worker has ended by itself; false on time-out. For tests.
  bool waitUntilIdle(std::chrono::milliseconds bound);

 private:
  struct Worker;
  std::unique_ptr<Worker> worker_;
};

}  // namespace downweb
