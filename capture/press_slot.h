#pragma once
// The press in progress: getLink on a thread of its own, one press at a
// time, so the window's thread never waits for a folder, a server or a page.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "capture/press.h"

namespace downweb {

class PressSlot {
 public:
  explicit PressSlot(PressContext& context);
  // Stops a press still running and waits for its thread.
  ~PressSlot();
  PressSlot(const PressSlot&) = delete;
  PressSlot& operator=(const PressSlot&) = delete;

  // Starts the press of `name` unless one is running or it can't be started
  // (then false). A failure ends that press only: the log is cleared and the
  // diagnostic goes to standard error. `ended` runs on the press's thread as
  // its last act.
  bool start(std::string name, std::function<void()> ended = {});

  bool busy() const;

  // Ends the running press at its next step; its page fetch is aborted.
  // Callable from any thread.
  void stop();

  // Whether no press runs any more at `deadline`.
  bool waitUntil(std::chrono::steady_clock::time_point deadline) const;

 private:
  struct Press;
  PressContext& context_;
  std::shared_ptr<Press> press_;
};

}  // namespace downweb
