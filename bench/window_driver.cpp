// One press in the real window (off-screen is fine): the address is typed
// into the entry and the button clicked, then the driver waits until the log
// shows the completion line, and closes the window. Prints the times, read
// by capture_bench.py. Run it in a scratch folder: like the program, it
// empties and fills "web" there. The link list goes to standard output, as
// the program writes it.
//
//   window_driver [--extra-ca-file=FILE] [--click-after-ms=N] ADDRESS
//
// The click comes as soon as the window is shown, or N ms later: a user
// types the address first, while the program finishes starting.
//
// click_at is the steady clock (CLOCK_MONOTONIC) at the click, in seconds, so
// that a reader of standard output can time the list line against it; it is
// also printed as clicked_at= at the click itself.
//
// The toolkit is started as the program starts it (startToolkit: the same
// event loop and set-up), so that the driver times what a user meets.
// At the end it prints the peak resident memory (VmHWM) of its own process
// and of the largest capture process it started: peak_window_kib= and
// peak_capture_kib= (0 where the press runs in the window's process).

#include <sys/resource.h>

#include <QApplication>
#include <QTextBlock>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "capture/download_worker.h"
#include "shell/application.h"
#include "shell/capture_program.h"
#include "shell/main_window.h"
#include "shell/process_setup.h"
#include "shell/toolkit_start.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// VmHWM of a process in KiB, 0 if it is gone.
long peakKib(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return 0;
}

// The living children of this process's threads.
std::vector<std::string> children() {
  std::vector<std::string> pids;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream list(task.path() / "children");
    for (std::string pid; list >> pid;) pids.push_back(pid);
  }
  return pids;
}

// The largest VmHWM among them (a child already ended has none).
long childrenPeakKib() {
  long peak = 0;
  for (const std::string& pid : children()) peak = std::max(peak, peakKib(pid));
  return peak;
}

// The largest peak of the children reaped so far (by the window's reader
// threads, once a capture process has ended).
long reapedPeakKib() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  downweb::FetchOptions fetch;
  QString address;
  int clickAfterMs = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--extra-ca-file="))
      fetch.extraCaFile = arg.substr(std::strlen("--extra-ca-file="));
    else if (arg.starts_with("--click-after-ms="))
      clickAfterMs = std::atoi(argv[i] + std::strlen("--click-after-ms="));
    else if (address.isEmpty() && !arg.starts_with("--"))
      address = QString::fromUtf8(argv[i]);
    else
      address.clear(), i = argc;
  }
  if (address.isEmpty()) {
    std::fprintf(stderr, "usage: window_driver [--extra-ca-file=FILE] [--click-after-ms=N] ADDRESS\n");
    return 2;
  }
  downweb::prepareProcess();
  int toolkitArgc = 1;
  const std::unique_ptr<QApplication> app = downweb::startToolkit(toolkitArgc, argv);
  // As downweb starts it: the first capture process before the window (there,
  // before the probe too, which this driver has none of).
  std::optional<downweb::CaptureChild> readyCapture = downweb::startCaptureAhead();
  long capturePeakKib = 0;
  bool startsCaptures = false;

  Clock::time_point clicked, pressReturned, completed;
  bool done = false;
  const int status = downweb::runMainWindow(
      *app, downweb::createMainWindow(), true, fetch,
      [&](const downweb::MainWindowWidgets& widgets) {
        widgets.e_user->setText(address);
        QTextDocument* log = widgets.t->document();
        QObject::connect(log, &QTextDocument::contentsChanged, widgets.windows, [&, log, widgets] {
          if (done || log->lastBlock().text() != QString::fromUtf8(downweb::completionLine)) return;
          completed = Clock::now();
          done = true;
          // The capture process that did the press is still there.
          capturePeakKib = childrenPeakKib();
          widgets.windows->close();
        });
        QTimer::singleShot(clickAfterMs, Qt::PreciseTimer, widgets.b_login, [&, widgets] {
          clicked = Clock::now();
          // A build that presses in a capture process has one ready by now.
          startsCaptures = !children().empty();
          // Now rather than at the end: a reader timing the list line may
          // stop the driver once the line is in.
          std::fprintf(stderr, "clicked_at=%.6f\n", seconds(clicked.time_since_epoch()));
          std::fflush(stderr);
          widgets.b_login->click();
          pressReturned = Clock::now();
          std::fprintf(stderr, "press_returned_s=%.6f\n", seconds(pressReturned - clicked));
          std::fflush(stderr);
        });
      },
      {}, std::move(readyCapture));
  if (!done) {
    std::fprintf(stderr, "window_driver: the download did not complete\n");
    return 1;
  }
  std::fprintf(stderr, "click_at=%.6f press_s=%.6f total_s=%.6f\n", seconds(clicked.time_since_epoch()),
               seconds(pressReturned - clicked), seconds(completed - clicked));
  // The capture process that did the press may have ended by the
  // completion line: its peak counts once a reader thread has reaped it.
  for (int i = 0; startsCaptures && reapedPeakKib() == 0 && i < 200; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  capturePeakKib = std::max(capturePeakKib, reapedPeakKib());
  std::fprintf(stderr, "peak_window_kib=%ld peak_capture_kib=%ld\n", peakKib("self"), capturePeakKib);
  return status;
}
