#pragma once
// The press in progress, in a capture process of its own (capture_process.h):
// the window's process never reads a byte from the network. One press at a
// time; a capture process is kept ready for the next press, so a press
// doesn't wait for a program to start. The capture's log writes, list and
// diagnostics come back over its socket and are carried out here, on a
// reader thread of its own, so the window's thread never waits on them.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture/link_list_writer.h"
#include "capture/log_writes.h"
#include "capture/page_fetch.h"
#include "shell/capture_program.h"

namespace downweb {

class CaptureSlot {
 public:
  CaptureSlot(CaptureProgram program, LogWrites log, LinkListWriter& out, FetchOptions fetchOptions);
  // Ends every capture process at once.
  ~CaptureSlot();
  CaptureSlot(const CaptureSlot&) = delete;
  CaptureSlot& operator=(const CaptureSlot&) = delete;

  // Starts the process the first press takes, ahead of it, unless there is
  // one: `ready` if given (started before the window, startCaptureAhead).
  void prepare(std::optional<CaptureChild> ready = std::nullopt) noexcept;

  // Starts the press of `name` unless one is running (then false). The
  // capture of the press before, whose download may still run, is ended
  // first (SIGKILL: a body it was saving vanishes with it). A failure ends
  // that press only: the log is cleared and the reason goes to standard
  // error. `ended` runs on a reader thread once the press's own work is done
  // (the download goes on), and never after stop().
  bool start(std::string name, std::function<void()> ended = {});

  bool busy() const;

  // Ends every capture process at once, the ready one too; after it, no log
  // write, list or `ended` comes from any of them.
  void stop() noexcept;

 private:
  struct Capture;
  CaptureChild takeReady();

  CaptureProgram program_;
  LogWrites log_;
  LinkListWriter& out_;
  FetchOptions fetchOptions_;
  std::shared_ptr<Capture> running_;
  std::optional<CaptureChild> ready_;
};

}  // namespace downweb
