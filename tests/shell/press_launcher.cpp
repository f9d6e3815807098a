// Test-only launcher: the program's online window, with a press on the address
// given as the first argument; the window closes as soon as its log shows the
// text given as the second argument, or, if that reads "after-ms:N", N
// milliseconds after the press. The shipped downweb takes no arguments.

#include <QApplication>
#include <QTimer>

#include "shell/application.h"
#include "shell/main_window.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const QString address = QString::fromUtf8(argv[1]);
  const QString closeMarker = QString::fromUtf8(argv[2]);
  QApplication app(argc, argv);
  return downweb::runMainWindow(
      app, downweb::createMainWindow(), true, {}, [&](const downweb::MainWindowWidgets& widgets) {
        widgets.e_user->setText(address);
        QTimer::singleShot(0, widgets.b_login, &QPushButton::click);
        if (closeMarker.startsWith("after-ms:")) {
          QTimer::singleShot(closeMarker.mid(9).toInt(), widgets.windows, &QWidget::close);
          return;
        }
        auto* watch = new QTimer(widgets.windows);
        QObject::connect(watch, &QTimer::timeout, widgets.windows, [widgets, closeMarker] {
          if (widgets.t->toPlainText().contains(closeMarker)) widgets.windows->close();
        });
        watch->start(5);
      });
}
