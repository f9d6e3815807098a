#include "shell/application.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "capture/press.h"
#include "capture/worker_slot.h"
#include "shell/download_button.h"
#include "shell/log_area.h"
#include "shell/page_wait.h"

namespace downweb {

int runMainWindow(QApplication& app, std::unique_ptr<QWidget> windows, bool status, const FetchOptions& fetch,
                  const std::function<void(const MainWindowWidgets&)>& onShown) {
  const MainWindowWidgets widgets = layOutMainWindow(*windows, status);
  // Declared after the window, so it is stopped before the window goes.
  WorkerSlot workers;
  LinkListWriter out(STDOUT_FILENO);
  PressContext context{logWritesFor(*widgets.t), workers, out, fetch, waitWhileClosable};
  connectDownloadButton(widgets, context);

  windows->show();
  if (onShown) onShown(widgets);
  const int exitStatus = app.exec();
  // Half a second in all: a reader of standard output gets a moment to take
  // the last list, and the download one to stop.
  out.waitUntilWritten(std::chrono::milliseconds(100));
  if (!workers.stopWithin(std::chrono::milliseconds(400))) {
    std::fflush(nullptr);
    std::_Exit(exitStatus);
  }
  return exitStatus;
}

}  // namespace downweb
