#include "shell/application.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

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
  PressContext context{logWritesFor(*widgets.t), workers, std::cout, fetch, waitWhileClosable};
  connectDownloadButton(widgets, context);

  windows->show();
  if (onShown) onShown(widgets);
  const int exitStatus = app.exec();
  if (!workers.stopWithin(std::chrono::milliseconds(500))) {
    std::fflush(nullptr);
    std::_Exit(exitStatus);
  }
  return exitStatus;
}

}  // namespace downweb
