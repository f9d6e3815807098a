/*
 * Gives the workers 500 ms after the loop ends, then flushes stdio and skips all destructors.
 */
#include "shell/event_loop.h"

#include <cstdio>
#include <cstdlib>

namespace downweb {

int runUntilClosed(QApplication& app, WorkerSlot& workers) {
  const int status = app.exec();
  if (!workers.stopWithin(std::chrono::milliseconds(500))) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace downweb
