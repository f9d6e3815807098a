#pragma once
// The program's window, built and wired by the program's own ProgramWindow
// (as runMainWindow builds it), shown off-screen; standard output goes to
// `out` so a test can read the link list. The user's clicks come through the
// window system.

#include <QCoreApplication>
#include <QInputDevice>
#include <QSignalSpy>
#include <QString>
#include <QTest>
#include <string>
#include <vector>

#include "shell/application.h"
#include "tests/support/list_recorder.h"
#include "tests/support/window_system.h"

namespace downweb::test {

struct WindowUnderTest {
  ListRecorder out;
  ProgramWindow program;
  const MainWindowWidgets& widgets;

  // `captureArguments` go to the test build of the capture program
  // (tests/support/capture_test_entry.h).
  explicit WindowUnderTest(bool status = true, const FetchOptions& fetchOptions = {},
                           std::vector<std::string> captureArguments = {})
      : program(createMainWindow(), status, out, fetchOptions,
                CaptureProgram{captureProgramBesideThisOne(), std::move(captureArguments)}),
        widgets(program.widgets()) {
    // The keyboard's device is made on first use, as a child of the
    // application: here, on its thread, not by a key sent from another.
    QInputDevice::primaryKeyboard();
    widgets.windows->show();
    widgets.windows->activateWindow();
    if (!QTest::qWaitForWindowExposed(widgets.windows)) qFatal("the window is not shown");
  }
  ~WindowUnderTest() { program.windUp(); }
  WindowUnderTest(const WindowUnderTest&) = delete;
  WindowUnderTest& operator=(const WindowUnderTest&) = delete;

  QWindow* handle() const { return widgets.windows->windowHandle(); }
  QString log() const { return widgets.t->toPlainText(); }

  // Whether no press runs and the window listens to the user again.
  bool pressEnded() const {
    QCoreApplication::processEvents();
    return !program.pressing();
  }

  // Once the window listens again, types `address` into the entry and clicks
  // 下载; returns when the click has reached the button.
  void press(const std::string& address) {
    QTRY_VERIFY_WITH_TIMEOUT(pressEnded(), 20000);
    widgets.e_user->setText(QString::fromStdString(address));
    QSignalSpy clicked(widgets.b_login, &QPushButton::clicked);
    sendClick(centreOf(*widgets.b_login));
    QTRY_COMPARE(clicked.count(), 1);
  }
};

}  // namespace downweb::test
