// One press without the window: getLink on the address, then a wait until
// the download worker has ended; prints the elapsed times. Run it in a
// scratch folder: like the program, it empties and fills "web" there.
//
//   capture_driver [--print-list] ADDRESS
//
// The link list goes to an in-memory stream unless --print-list is given, so
// that printing a long list does not show in the times. Exit status 0 only
// when the download reached its completion line.

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>

#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "capture/download_worker.h"
#include "capture/failure.h"
#include "capture/press.h"
#include "capture/worker_slot.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

int usage() {
  std::fprintf(stderr, "usage: capture_driver [--print-list] ADDRESS\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string address;
  std::string extraCaFile;
  bool printList = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Not in the usage line: only the benchmark script's own CA needs it.
    if (arg.starts_with("--extra-ca-file=")) {
      extraCaFile = arg.substr(std::strlen("--extra-ca-file="));
    } else if (arg == "--print-list") {
      printList = true;
    } else if (!arg.starts_with("--") && address.empty()) {
      address = arg;
    } else {
      return usage();
    }
  }
  if (address.empty()) return usage();

  // The log writes only note whether the completion line came. Every copy
  // of them shares `alive`, whose deleter runs once the last copy is gone:
  // the one the worker's thread holds until its download has ended.
  bool completed = false;
  std::promise<void> ended;
  std::shared_ptr<void> alive(nullptr, [&ended](void*) { ended.set_value(); });
  downweb::LogWrites log{
      [alive](std::string) {},
      [&completed, alive](std::string text) {
        if (text == downweb::completionLine) completed = true;
      },
  };
  alive.reset();
  // The list goes nowhere unless asked for; either way it is written on the
  // writer's own thread, off the press's time.
  downweb::LinkListWriter listWriter =
      printList ? downweb::LinkListWriter(STDOUT_FILENO) : downweb::LinkListWriter([](std::string_view) {});
  downweb::WorkerSlot workers;
  downweb::PressContext context{log, workers, listWriter, {}};
  context.fetchOptions.extraCaFile = extraCaFile;

  const Clock::time_point start = Clock::now();
  try {
    downweb::PageFetcher pageFetcher(context.fetchOptions);
    downweb::getLink(address, context, pageFetcher);
  } catch (const std::exception& failure) {
    std::cerr << "downweb: " << failure.what() << '\n';
    return 1;
  }
  const Clock::time_point pressed = Clock::now();
  context.log = {};
  log = {};
  if (ended.get_future().wait_for(std::chrono::hours(1)) != std::future_status::ready) {
    std::cerr << "capture_driver: the download did not end within an hour\n";
    return 1;
  }
  const Clock::time_point finished = Clock::now();

  // One line, read by capture_bench.py.
  std::printf("page_s=%.6f download_s=%.6f total_s=%.6f completed=%d\n", secondsBetween(start, pressed),
              secondsBetween(pressed, finished), secondsBetween(start, finished), completed ? 1 : 0);
  return completed ? 0 : 1;
}
