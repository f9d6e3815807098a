#pragma once
// Starting the widget toolkit, which needs a display.

#include <QApplication>
#include <memory>

namespace downweb {

// The id of the desktop entry, so that the running window is matched to it.
inline constexpr const char* desktopFileName = "io.github.downweb.Downweb";

// Creates the application object for `argc` and `argv`, which must outlive it,
// on Qt's own event loop, whatever the environment asks for.
// Without a usable display the toolkit would abort the process (and leave a
// core); here the process ends with status 1 and one line on standard error
// that says why. Messages the toolkit writes while it starts are held back
// until it has started, so that failure is that one line.
std::unique_ptr<QApplication> startToolkit(int& argc, char** argv);

}  // namespace downweb
