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
                             const FetchOptions& fetchOptions)
    : windows_(std::move(windows)),
      widgets_(layOutMainWindow(*windows_, status)),
      out_(out),
      context_{logWritesFor(*widgets_.t), workers_, out, fetchOptions},
      presses_(context_) {
  connectDownloadButton(widgets_, presses_, inputGate_);
}

ProgramWindow::~ProgramWindow() = default;

bool ProgramWindow::windUp() {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + closeBound - teardownAllowance;
  presses_.stop();
  out_.waitUntilWritten(listReaderGrace);
  // The press stops the download of the press before it, so the download is
  // stopped once the press has ended.
  if (!presses_.waitUntil(deadline)) return false;
  const auto left = [&] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                    std::chrono::milliseconds(0));
  };
  if (!workers_.stopWithin(left())) return false;
  // The last diagnostics, if standard error takes them in time.
  return waitUntilFailuresWritten(std::min(left(), listReaderGrace));
}

int runMainWindow(QApplication& app, std::unique_ptr<QWidget> windows, bool status,
                  const FetchOptions& fetchOptions,
                  const std::function<void(const MainWindowWidgets&)>& onShown) {
  LinkListWriter out(STDOUT_FILENO);
  ProgramWindow program(std::move(windows), status, out, fetchOptions);
  program.widgets().windows->show();
  if (onShown) onShown(program.widgets());
  const int exitStatus = app.exec();
  if (!program.windUp()) {
    std::fflush(nullptr);
    std::_Exit(exitStatus);
  }
  return exitStatus;
}

}  // namespace downweb
