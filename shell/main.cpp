// downweb: saves into "web" what one web page links to.

#include <QApplication>

#include "shell/application.h"
#include "shell/capture_program.h"
#include "shell/main_window.h"
#include "shell/probe.h"
#include "shell/process_setup.h"
#include "shell/toolkit_start.h"

int main(int argc, char** argv) {
  // Before anything opens a file.
  downweb::prepareProcess();
  // The program takes no arguments: the toolkit sees only the program name.
  int toolkitArgc = argc > 0 ? 1 : 0;
  const std::unique_ptr<QApplication> app = downweb::startToolkit(toolkitArgc, argv);

  // Its libraries load while the probe runs: the first press finds it ready.
  std::optional<downweb::CaptureChild> readyCapture = downweb::startCaptureAhead();
  std::unique_ptr<QWidget> windows = downweb::createMainWindow();
  const bool status = downweb::isNetOK(DOWNWEB_PROBE_HOST);
  return downweb::runMainWindow(*app, std::move(windows), status, {}, {}, {}, std::move(readyCapture));
}
