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
  // Runs a function later on the thread that owns the slot (the GUI thread):
  // the next ready process is started there, once a capture has ended.
  using LaterOnOwnerThread = std::function<void(std::function<void()> call)>;

  // Without `later`, a press finds no process ready after the first and
  // starts its own.
  CaptureSlot(CaptureProgram program, LogWrites log, LinkListWriter& out, FetchOptions fetchOptions,
              LaterOnOwnerThread later = {});
  // Ends every capture process at once.
  ~CaptureSlot();
  CaptureSlot(const CaptureSlot&) = delete;
  CaptureSlot& operator=(const CaptureSlot&) = delete;

  // Starts the process the next press takes, ahead of it, unless there is
  // one: `ready` if given (started before the window, startCaptureAhead).
  // Not while a capture runs: a process starting (some 20 ms of processor
  // time) would compete with its page and its download; the next one is
  // started once it has ended. Call on the owner thread: a capture process
  // ends with the thread that started it.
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
  LaterOnOwnerThread later_;
  bool stopped_ = false;
  std::shared_ptr<Capture> running_;
  std::optional<CaptureChild> ready_;
};

}  // namespace downweb
