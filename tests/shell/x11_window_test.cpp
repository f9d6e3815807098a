// The window on a real X server (Xvfb), started as downweb starts its
// toolkit: what only a display server shows. A close comes as a window
// manager sends it (the WM_DELETE_WINDOW client message), a typed key
// through XTEST, as the keyboard's would.

#include <glib.h>

#include <QtCore/private/qthread_p.h>
#include <QAbstractEventDispatcher>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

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

// Sends the window manager's close so that it meets a post from another
// thread as such a post can by chance (a log write, the press's end). Under
// GLib's event loop, which Qt 6.4 picks unless told otherwise, the steps are
// forced at their points by a GLib source of the test's own, prepared and
// checked after Qt's: the post has told the GUI thread's loop that events
// wait (so that its pass runs), its wake-up not yet counted; Qt's X reader
// then takes in the close and counts its own wake-up; the pass, which had
// found no new wake-up when it looked, takes that one as seen without
// looking at the X events, and the close waits for the next X event. Qt's
// own event loop counts every wake-up and has no such point: there the close
// is simply sent.
class RacingPost {
 public:
  explicit RacingPost(std::uint32_t window) : window_(window) {
    if (!QAbstractEventDispatcher::instance()->inherits("QEventDispatcherGlib")) {
      sendClose();
      return;
    }
    static GSourceFuncs functions = {prepare, check, dispatch, nullptr, nullptr, nullptr};
    source_ = reinterpret_cast<Source*>(g_source_new(&functions, sizeof(Source)));
    source_->self = this;
    g_source_attach(&source_->base, g_main_context_default());
    // The shown window's events are taken in by then, and the loop sleeps;
    // a bare wake-up of GLib's starts a pass in which none of Qt's sources
    // is ready.
    waker_ = std::thread([this] {
      std::this_thread::sleep_for(300ms);
      idle_.store(true);
      g_main_context_wakeup(g_main_context_default());
    });
  }
  ~RacingPost() {
    if (waker_.joinable()) waker_.join();
    if (source_ == nullptr) return;
    g_source_destroy(&source_->base);
    g_source_unref(&source_->base);
  }
  RacingPost(const RacingPost&) = delete;
  RacingPost& operator=(const RacingPost&) = delete;

  bool sent() const { return sent_; }
  QElapsedTimer sinceSent;

 private:
  struct Source {
    GSource base;
    RacingPost* self;
  };

  void sendClose() {
    windowManager->sendCloseRequest(window_);
    sent_ = true;
    sinceSent.start();
  }

  // The post's first half: events wait, and the pass must not sleep.
  static gboolean prepare(GSource* source, gint* timeout) {
    RacingPost* self = reinterpret_cast<Source*>(source)->self;
    if (self->armed_ || !self->idle_.load()) return FALSE;
    QThreadData* data = QThreadData::get2(QThread::currentThread());
    const QMutexLocker lock(&data->postEventList.mutex);
    data->canWait = false;
    self->armed_ = true;
    *timeout = 0;
    return FALSE;
  }

  // After Qt's sources were checked: the close arrives, and the GUI thread
  // is slow for a moment, long enough for Qt's reader to take it in.
  static gboolean check(GSource* source) {
    RacingPost* self = reinterpret_cast<Source*>(source)->self;
    if (!self->armed_ || self->sent_) return FALSE;
    self->sendClose();
    std::this_thread::sleep_for(200ms);
    return FALSE;
  }

  static gboolean dispatch(GSource*, GSourceFunc, gpointer) { return G_SOURCE_CONTINUE; }

  std::uint32_t window_;
  Source* source_ = nullptr;
  bool armed_ = false;
  bool sent_ = false;
  std::atomic<bool> idle_{false};
  std::thread waker_;
};

}  // namespace

class X11WindowTest : public QObject {
  Q_OBJECT

 private slots:
  // The close takes effect at once, though a post from another thread races
  // the wake-up that it brings. Eight rounds: under GLib's loop the race,
  // forced, was lost every time.
  void aCloseIsNotSwallowedByARacingPost() {
    for (int round = 0; round < 8; ++round) {
      Window w(true);
      CloseWatch watch(*w.widgets.windows);
      QEventLoop loop;
      watch.onClose = [&loop] { loop.quit(); };
      RacingPost race(static_cast<std::uint32_t>(w.widgets.windows->winId()));
      // The event loop as the program runs it, until the close or 3 s.
      QTimer::singleShot(3000, &loop, &QEventLoop::quit);
      loop.exec();
      QVERIFY2(race.sent(), "the close was never sent");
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
