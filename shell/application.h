#pragma once
// Everything after the probe: the form, the press wiring, the event loop and
// an exit that doesn't wait long for a press or a download.

#include <QApplication>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/link_list_writer.h"
#include "capture/page_fetch.h"
#include "shell/capture_slot.h"
#include "shell/input_gate.h"
#include "shell/main_window.h"

namespace downweb {

// The window of either form with its Download button wired to the press: the
// press runs in a capture process while the window drops the user's input,
// and the capture's download writes to the log area. Tests build the same.
// `captureProgram` is the one beside this program unless a test says
// otherwise; only a test build of it takes arguments.
class ProgramWindow {
 public:
  ProgramWindow(std::unique_ptr<QWidget> windows, bool status, LinkListWriter& out,
                const FetchOptions& fetchOptions = {}, CaptureProgram captureProgram = {},
                std::optional<CaptureChild> readyCapture = std::nullopt);
  ~ProgramWindow();
  ProgramWindow(const ProgramWindow&) = delete;
  ProgramWindow& operator=(const ProgramWindow&) = delete;

  const MainWindowWidgets& widgets() const { return widgets_; }
  // Whether a press runs, and the window drops the user's input meanwhile.
  bool pressing() const { return inputGate_.isClosed(); }

  // After the event loop: ends the capture process, gives a reader of
  // standard output a moment for the last list and standard error one for
  // the last diagnostics, all within closeBound. False if a diagnostic
  // still waits then: the process must end without waiting for it.
  bool windUp();

 private:
  std::unique_ptr<QWidget> windows_;
  MainWindowWidgets widgets_;
  LinkListWriter& out_;
  InputGate inputGate_;
  CaptureSlot captures_;  // last: its captures are ended before what they use goes
};

// Lays out the form that `status` selects in `windows`, wires it, shows it and
// runs until it is closed. A capture still running then is killed, and the
// process ends within closeBound whatever else still waits. Returns
// the exit status. `onShown` lets a test launcher act on the shown window.
// `readyCapture`, started ahead (startCaptureAhead), is the first press's
// capture process; without it, one is started here. The offline form ends it
// at once.
int runMainWindow(QApplication& app, std::unique_ptr<QWidget> windows, bool status,
                  const FetchOptions& fetchOptions = {},
                  const std::function<void(const MainWindowWidgets&)>& onShown = {},
                  CaptureProgram captureProgram = {},
                  std::optional<CaptureChild> readyCapture = std::nullopt);

}  // namespace downweb
