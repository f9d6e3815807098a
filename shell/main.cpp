// downweb: saves into "web" what one web page links to.

#include <QApplication>
#include <iostream>

#include "capture/press.h"
#include "capture/worker_slot.h"
#include "shell/download_button.h"
#include "shell/event_loop.h"
#include "shell/log_area.h"
#include "shell/main_window.h"
#include "shell/probe.h"

int main(int argc, char** argv) {
  // The program takes no arguments: the toolkit sees only the program name.
  int toolkitArgc = argc > 0 ? 1 : 0;
  QApplication app(toolkitArgc, argv);

  const std::unique_ptr<QWidget> windows = downweb::createMainWindow();
  const bool status = downweb::isNetOK(DOWNWEB_PROBE_HOST);
  const downweb::MainWindowWidgets widgets = downweb::layOutMainWindow(*windows, status);

  // Declared after the window, so it is stopped before the window goes.
  downweb::WorkerSlot workers;
  downweb::PressContext context{downweb::logWritesFor(*widgets.t), workers, std::cout, {}};
  downweb::connectDownloadButton(widgets, context);

  windows->show();
  return downweb::runUntilClosed(app, workers);
}
