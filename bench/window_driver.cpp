// One press in the real window (off-screen is fine): the address is typed
// into the entry and the button clicked, then the driver waits until the log
// shows the completion line, and closes the window. Prints the times, read
// by capture_bench.py. Run it in a scratch folder: like the program, it
// empties and fills "web" there. The link list goes to standard output, as
// the program writes it.
//
//   window_driver [--extra-ca-file=FILE] ADDRESS
//
// click_at is the steady clock (CLOCK_MONOTONIC) at the click, in seconds, so
// that a reader of standard output can time the list line against it; it is
// also printed as clicked_at= at the click itself.

#include <QApplication>
#include <QTextBlock>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "capture/download_worker.h"
#include "shell/application.h"
#include "shell/main_window.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

}  // namespace

int main(int argc, char** argv) {
  downweb::FetchOptions fetch;
  QString address;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--extra-ca-file="))
      fetch.extraCaFile = arg.substr(std::strlen("--extra-ca-file="));
    else if (address.isEmpty() && !arg.starts_with("--"))
      address = QString::fromUtf8(argv[i]);
    else
      address.clear(), i = argc;
  }
  if (address.isEmpty()) {
    std::fprintf(stderr, "usage: window_driver [--extra-ca-file=FILE] ADDRESS\n");
    return 2;
  }
  int toolkitArgc = 1;
  QApplication app(toolkitArgc, argv);

  Clock::time_point clicked, pressReturned, completed;
  bool done = false;
  const int status = downweb::runMainWindow(
      app, downweb::createMainWindow(), true, fetch, [&](const downweb::MainWindowWidgets& widgets) {
        widgets.e_user->setText(address);
        QTextDocument* log = widgets.t->document();
        QObject::connect(log, &QTextDocument::contentsChanged, widgets.windows, [&, log, widgets] {
          if (done || log->lastBlock().text() != QString::fromUtf8(downweb::completionLine)) return;
          completed = Clock::now();
          done = true;
          widgets.windows->close();
        });
        QTimer::singleShot(0, widgets.b_login, [&, widgets] {
          clicked = Clock::now();
          // Now rather than at the end: a reader timing the list line may
          // stop the driver once the line is in.
          std::fprintf(stderr, "clicked_at=%.6f\n", seconds(clicked.time_since_epoch()));
          std::fflush(stderr);
          widgets.b_login->click();
          pressReturned = Clock::now();
          std::fprintf(stderr, "press_returned_s=%.6f\n", seconds(pressReturned - clicked));
          std::fflush(stderr);
        });
      });
  if (!done) {
    std::fprintf(stderr, "window_driver: the download did not complete\n");
    return 1;
  }
  std::fprintf(stderr, "click_at=%.6f press_s=%.6f total_s=%.6f\n", seconds(clicked.time_since_epoch()),
               seconds(pressReturned - clicked), seconds(completed - clicked));
  return status;
}
