#pragma once
// Holds the download worker that the latest press started. A new press stops
// it before it touches the output folder, and the window's closing stops it
// before the program ends. No one waits for a worker without a bound: one
// that doesn't end in time (stuck in a write to a hung disk) is left to end by
// itself. Once stopped, a worker makes no further log write and names no
// further file, and the folder it holds open is the one the next press
// removes, so it never reaches a later capture: never two writers in one
// folder.

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "capture/link_list.h"
#include "capture/log_writes.h"
#include "capture/output_folder.h"
#include "capture/page_fetch.h"

namespace downweb {

class WorkerSlot {
 public:
  WorkerSlot();
  ~WorkerSlot();  // stops the worker
  WorkerSlot(const WorkerSlot&) = delete;
  WorkerSlot& operator=(const WorkerSlot&) = delete;

  // Starts downWeb on its own thread with the list itself, shared with the
  // standard-output writer, saving into `folder`. The slot must be empty:
  // stop() the running worker first.
  void start(std::shared_ptr<const LinkList> link, const LogWrites& log, const FetchOptions& options,
             OutputFolder folder);

  // Aborts the running worker's transfer and waits until it has ended, at
  // most workerStopBound; then it is left to end by itself. Its unfinished
  // file is removed and it makes no further log write.
  void stop();

  // As stop(), with `bound` for this worker and any that an earlier stop left
  // running; false if one of them still runs then (the caller is about to end
  // the process, so no thread runs into its end).
  bool stopWithin(std::chrono::milliseconds bound);

  // Waits, without a bound, until the running worker has ended by itself:
  // for a capture process, which has nothing left to do until then.
  void waitForEnd();

 private:
  struct Worker;
  void stopUntil(std::chrono::steady_clock::time_point deadline);

  std::shared_ptr<Worker> worker_;
  std::thread thread_;
  // Stopped workers that had not ended within the bound; they hold their own
  // share of their state.
  std::vector<std::shared_ptr<Worker>> stragglers_;
};

}  // namespace downweb
