// Test-only launcher: the program's online window, wired and run by
// runMainWindow as the program runs it, pressing the address given as its
// argument with a click that comes through the window system. It writes
// "press_launcher: clicked" on standard error once the click is on its way.
// SIGUSR1 closes the window as a window manager closes it: a close request
// through the window system (what the title bar's × sends), after writing
// "press_launcher: the log holds N characters". A further argument,
// "stuck-writes" or "no-unnamed-files", goes to the test build of the capture
// program (tests/support/capture_test_entry.h); "--capture=PATH" runs the
// capture program at PATH. The shipped downweb takes no arguments.

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <csignal>
#include <memory>
#include <string>
#include <string_view>

#include "capture/write_all.h"
#include "shell/application.h"
#include "shell/main_window.h"
#include "shell/process_setup.h"
#include "shell/toolkit_start.h"
#include "tests/support/window_system.h"

namespace {

int signalPipe[2] = {-1, -1};

void onCloseSignal(int) {
  const char byte = 'c';
  (void)!::write(signalPipe[1], &byte, 1);
}

// A capture program the launcher's user can run where the one beside it is
// out of reach (a build tree in a home folder of mode 0700, run as nobody).
constexpr std::string_view captureOption = "--capture=";

}  // namespace

int main(int argc, char** argv) {
  downweb::prepareProcess();
  if (argc < 2) return 2;
  const QString address = QString::fromUtf8(argv[1]);
  downweb::CaptureProgram capture;
  for (int i = 2; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "stuck-writes" || argument == "no-unnamed-files") {
      capture.arguments.emplace_back(argument);
    } else if (argument.starts_with(captureOption)) {
      capture.path = argument.substr(captureOption.size());
    } else {
      return 2;
    }
  }
  int toolkitArgc = 1;
  // Started as downweb starts it, on the same event loop.
  const std::unique_ptr<QApplication> app = downweb::startToolkit(toolkitArgc, argv);
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 2;
  std::signal(SIGUSR1, onCloseSignal);
  return downweb::runMainWindow(
      *app, downweb::createMainWindow(), true, {},
      [&](const downweb::MainWindowWidgets& widgets) {
        auto* closeRequests = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, widgets.windows);
        QObject::connect(closeRequests, &QSocketNotifier::activated, widgets.windows,
                         [windows = widgets.windows, t = widgets.t] {
                           char byte;
                           while (::read(signalPipe[0], &byte, 1) == 1) {
                           }
                           const std::string note = "press_launcher: the log holds " +
                                                    std::to_string(t->toPlainText().size()) + " characters\n";
                           (void)downweb::writeAll(STDERR_FILENO, note);
                           downweb::test::sendCloseRequest(windows->windowHandle());
                         });
        widgets.e_user->setText(address);
        QTimer::singleShot(0, widgets.b_login, [button = widgets.b_login] {
          downweb::test::sendClick(downweb::test::centreOf(*button));
          (void)downweb::writeAll(STDERR_FILENO, "press_launcher: clicked\n");
        });
      },
      capture);
}
