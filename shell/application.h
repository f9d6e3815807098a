#pragma once
// Everything after the probe: the form, the press wiring, the event loop and
// an exit that doesn't wait long for downloads.

#include <QApplication>
#include <functional>
#include <memory>

#include "capture/page_fetch.h"
#include "shell/main_window.h"

namespace downweb {

// Lays out the form that `status` selects in `windows`, wires the Download
// button, shows the window and runs until it is closed. A worker still running
// then is stopped within half a second; if it won't end, the process ends here
// without running static destructors under it. Returns the exit status.
// `onShown` lets a test launcher act on the shown window.
int runMainWindow(QApplication& app, std::unique_ptr<QWidget> windows, bool status,
                  const FetchOptions& fetch = {},
                  const std::function<void(const MainWindowWidgets&)>& onShown = {});

}  // namespace downweb
