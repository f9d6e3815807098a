// The window on a real X server (Xvfb), started as downweb starts its
// toolkit: what only a display server shows. A close comes as a window
// manager sends it (the WM_DELETE_WINDOW client message), a typed key
// through XTEST, as the keyboard's would.

#include <QAbstractEventDispatcher>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "capture/download_worker.h"
#include "shell/toolkit_start.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/window_system.h"
#include "tests/support/window_under_test.h"
#include "tests/support/x_display.h"

namespace downweb {
namespace {

using Window = test::WindowUnderTest;
using namespace std::chrono_literals;

constexpr std::uint32_t deadAcute = 0xfe51;  // XK_dead_acute
constexpr std::uint32_t letterE = 0x65;      // XK_e

test::XConnection* windowManager = nullptr;

// Notes when a window gets its close event.
class CloseWatch : public QObject {
 public:
  explicit CloseWatch(QWidget& window) { window.installEventFilter(this); }
  bool closed() const { return closed_; }
  QElapsedTimer sinceClosed;
  std::function<void()> onClose;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Close && !closed_) {
      closed_ = true;
      sinceClosed.start();
      if (onClose) onClose();
    }
    return false;
  }

 private:
  bool closed_ = false;
};

// Sends the window manager's close while another thread posts to the GUI
// thread at the same moment, as a log write or the press's end does.
class RacingPost {
 public:
  explicit RacingPost(std::uint32_t window) {
    poster_ = std::thread([] {
      for (int i = 0; i < 50; ++i)
        QMetaObject::invokeMethod(
            qApp, [] {}, Qt::QueuedConnection);
    });
    windowManager->sendCloseRequest(window);
    sinceSent.start();
  }
  ~RacingPost() { poster_.join(); }
  RacingPost(const RacingPost&) = delete;
  RacingPost& operator=(const RacingPost&) = delete;

  QElapsedTimer sinceSent;

 private:
  std::thread poster_;
};

}  // namespace

class X11WindowTest : public QObject {
  Q_OBJECT

 private slots:
  // The close takes effect at once, though a post from another thread races
  // the wake-up that it brings. GLib's event loop, which Qt 6.4 uses unless
  // told otherwise, wakes for the X events it has read only on a flag that
  // such a post can clear, and the close then waited for the next X event;
  // the window runs on Qt's own loop, which counts every wake-up.
  void aCloseIsNotSwallowedByARacingPost() {
    QVERIFY(!QAbstractEventDispatcher::instance()->inherits("QEventDispatcherGlib"));
    for (int round = 0; round < 8; ++round) {
      Window w(true);
      CloseWatch watch(*w.widgets.windows);
      QEventLoop loop;
      watch.onClose = [&loop] { loop.quit(); };
      RacingPost race(static_cast<std::uint32_t>(w.widgets.windows->winId()));
      // The event loop as the program runs it, until the close or 3 s.
      QTimer::singleShot(3000, &loop, &QEventLoop::quit);
      loop.exec();
      QVERIFY2(watch.closed(),
               qPrintable(QString("round %1: the close waited for another event").arg(round)));
      const qint64 waited = race.sinceSent.elapsed() - watch.sinceClosed.elapsed();
      QVERIFY2(waited < 1000, qPrintable(QString("round %1: the close took %2 ms").arg(round).arg(waited)));
    }
  }

  // A dead key typed while a press runs never reaches the window as a key:
  // the input method holds it. Once the press has ended, it must not
  // compose with the next key typed (´ then e would give é).
  void aDeadKeyTypedDuringAPressComposesWithNothing() {
    test::TempDir dir;
    test::ScopedWorkingDir cwd(dir.path());
    Window w(true);
    QVERIFY(QTest::qWaitForWindowActive(w.widgets.windows));
    test::LoopbackServer server([&](const test::Request& request) {
      if (request.target == "/") {
        QMetaObject::invokeMethod(
            w.widgets.e_user, [&] { w.widgets.e_user->setFocus(); }, Qt::BlockingQueuedConnection);
        windowManager->typeKeysym(deadAcute);
        // Twice through the GUI thread's queue: by then it has taken in
        // the key that the server had sent before.
        for (int i = 0; i < 2; ++i)
          QMetaObject::invokeMethod(
              w.widgets.e_user, [] { QCoreApplication::processEvents(); }, Qt::BlockingQueuedConnection);
      }
      return test::Response{};
    });
    const std::string name = server.url("/");
    w.press(name);
    QTRY_VERIFY_WITH_TIMEOUT(w.pressEnded(), 10000);
    QTRY_VERIFY(w.widgets.e_user->hasFocus());
    windowManager->typeKeysym(letterE);
    QTRY_VERIFY(w.widgets.e_user->text() != QString::fromStdString(name));
    QCOMPARE(w.widgets.e_user->text(), QString::fromStdString(name) + "e");
  }
};

}  // namespace downweb

int main(int argc, char** argv) {
  downweb::test::XvfbDisplay display;
  downweb::test::XConnection windowManager(display.name());
  windowManager.addKeysym(downweb::deadAcute);
  downweb::windowManager = &windowManager;
  qputenv("DISPLAY", display.name().c_str());
  qputenv("QT_QPA_PLATFORM", "xcb");
  qunsetenv("WAYLAND_DISPLAY");
  // The compose rules of a UTF-8 locale: ´ then e gives é.
  qputenv("LC_ALL", "C.UTF-8");
  int toolkitArgc = 1;
  const std::unique_ptr<QApplication> app = downweb::startToolkit(toolkitArgc, argv);
  downweb::X11WindowTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "x11_window_test.moc"
