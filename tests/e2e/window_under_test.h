#pragma once
// The online window, shown off-screen, with the press wired as the program
// wires it; standard output goes to `out` so a test can read the link list.

#include <QString>
#include <QTest>
#include <memory>
#include <string>

#include "capture/press.h"
#include "capture/worker_slot.h"
#include "shell/download_button.h"
#include "shell/log_area.h"
#include "shell/main_window.h"
#include "shell/page_wait.h"
#include "tests/support/list_recorder.h"

namespace downweb::test {

struct WindowUnderTest {
  std::unique_ptr<QWidget> windows = createMainWindow();
  MainWindowWidgets widgets = layOutMainWindow(*windows, true);
  WorkerSlot workers;
  ListRecorder out;
  PressContext context{logWritesFor(*widgets.t), workers, out, {}, waitWhileClosable};

  WindowUnderTest() {
    connectDownloadButton(widgets, context);
    windows->show();
  }
  ~WindowUnderTest() { workers.stop(); }
  WindowUnderTest(const WindowUnderTest&) = delete;
  WindowUnderTest& operator=(const WindowUnderTest&) = delete;

  // Types `address` into the entry and clicks 下载, as a user would.
  void press(const std::string& address) {
    widgets.e_user->setText(QString::fromStdString(address));
    QTest::mouseClick(widgets.b_login, Qt::LeftButton);
  }
  QString log() const { return widgets.t->toPlainText(); }
};

}  // namespace downweb::test
