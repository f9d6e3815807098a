/*
 * Joins the form, the input gate and the capture slot into one window and runs it to its end.
 * runMainWindow builds the window, shows it, enters the event loop and then calls windUp, which
 * stops the captures before it waits for pending output. What windUp returns decides between a
 * normal return and an immediate exit.
 */
#include "shell/application.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "capture/diagnostics.h"
#include "capture/time_bounds.h"
#include "shell/download_button.h"
#include "shell/log_area.h"

namespace downweb {

ProgramWindow::ProgramWindow(std::unique_ptr<QWidget> windows, bool status, LinkListWriter& out,
                             const FetchOptions& fetchOptions, CaptureProgram captureProgram,
                             std::optional<CaptureChild> readyCapture)
    : windows_(std::move(windows)),
      widgets_(layOutMainWindow(*windows_, status)),
      out_(out),
      captures_(std::move(captureProgram), logWritesFor(*widgets_.t), out, fetchOptions,
                // Dropped with the window, before the slot goes.
                [windows = windows_.get()](std::function<void()> call) {
                  // Called from a capture's reader thread; queueing it makes the slot's prepare
                  // run on the GUI thread, which has to be the one that starts the process.
                  QMetaObject::invokeMethod(windows, std::move(call), Qt::QueuedConnection);
                }) {
  connectDownloadButton(widgets_, captures_, inputGate_);
  if (status) {
    captures_.prepare(std::move(readyCapture));
  } else if (readyCapture) {
    // The offline form has no press: one started ahead is ended (and reaped).
    captures_.prepare(std::move(readyCapture));
    captures_.stop();
  }
}

ProgramWindow::~ProgramWindow() = default;

bool ProgramWindow::windUp() {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + closeBound - teardownAllowance;
  // Nothing to wait for: a killed capture's unnamed bodies vanish with it.
  captures_.stop();
  out_.waitUntilWritten(listReaderGrace);
  // The wait for the list may have used up the time, so a negative remainder becomes zero.
  const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                             std::chrono::milliseconds(0));
  // The last diagnostics, if standard error takes them in time.
  return waitUntilFailuresWritten(std::min(left, listReaderGrace));
}

int runMainWindow(QApplication& app, std::unique_ptr<QWidget> windows, bool status,
                  const FetchOptions& fetchOptions,
                  const std::function<void(const MainWindowWidgets&)>& onShown, CaptureProgram captureProgram,
                  std::optional<CaptureChild> readyCapture) {
  // Declared before program, which keeps a reference to it, so it is destroyed after it.
  LinkListWriter out(STDOUT_FILENO);
  ProgramWindow program(std::move(windows), status, out, fetchOptions, std::move(captureProgram),
                        std::move(readyCapture));
  program.widgets().windows->show();
  if (onShown) onShown(program.widgets());
  const int exitStatus = app.exec();
  if (!program.windUp()) {
    // _Exit flushes no stdio buffers and runs no destructors, so the flush is done by hand.
    std::fflush(nullptr);
    std::_Exit(exitStatus);
  }
  return exitStatus;
}

}  // namespace downweb
