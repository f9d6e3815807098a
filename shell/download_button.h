#pragma once
// Routes a press of the Download button to the press handler.

#include "capture/press.h"
#include "shell/main_window.h"

namespace downweb {

// On each click: the entry's text, exactly as typed, goes to getLink. A
// failure ends that press only: the log area is cleared and the failure is
// reported on standard error.
void connectDownloadButton(const MainWindowWidgets& widgets, PressContext& context);

}  // namespace downweb
