#pragma once
// Runs the window until it is closed, then ends without waiting long for
// downloads: a worker still running is stopped within half a second.

#include <QApplication>

#include "capture/worker_slot.h"

namespace downweb {

// Returns the process's exit status; if the worker won't end in time the
// process ends here, without running static destructors under it.
int runUntilClosed(QApplication& app, WorkerSlot& workers);

}  // namespace downweb
