/*
 * Puts the user's clicks, keys and close requests on Qt's platform event queue. centreOf reads the
 * widgets beforehand, so sendClick needs only the window and the two points and touches no widget.
 */
#include "tests/support/window_system.h"

#include <qpa/qwindowsysteminterface.h>

namespace downweb::test {
namespace {

using Async = QWindowSystemInterface::AsynchronousDelivery;

}  // namespace

ClickTarget centreOf(const QWidget& widget) {
  const QWidget* top = widget.window();
  // The event goes to the top-level window, so the local point is counted from that window's
  // corner, not the widget's.
  const QPoint inWidget = widget.rect().center();
  return {top->windowHandle(), QPointF(widget.mapTo(top, inWidget)), QPointF(widget.mapToGlobal(inWidget))};
}

void sendClick(const ClickTarget& target) {
  QWindowSystemInterface::handleMouseEvent<Async>(target.window, target.local, target.global, Qt::LeftButton,
                                                  Qt::LeftButton, QEvent::MouseButtonPress);
  // The first button argument is the state after the event: left is held after the press, nothing
  // after the release.
  QWindowSystemInterface::handleMouseEvent<Async>(target.window, target.local, target.global, Qt::NoButton,
                                                  Qt::LeftButton, QEvent::MouseButtonRelease);
}

void sendKey(QWindow* window, Qt::Key key, const QString& text, Qt::KeyboardModifiers modifiers) {
  QWindowSystemInterface::handleKeyEvent<Async>(window, QEvent::KeyPress, key, modifiers, text);
  QWindowSystemInterface::handleKeyEvent<Async>(window, QEvent::KeyRelease, key, modifiers, text);
}

void sendText(QWindow* window, const QString& text) {
  for (const QChar c : text) {
    // Qt numbers letter keys by their capitals: 'a' and 'A' both give 0x41 (Qt::Key_A), and only
    // 'A' carries Shift.
    const int key = c.toUpper().unicode();
    sendKey(window, static_cast<Qt::Key>(key), QString(c), c.isUpper() ? Qt::ShiftModifier : Qt::NoModifier);
  }
}

void sendCloseRequest(QWindow* window) { QWindowSystemInterface::handleCloseEvent<Async>(window); }

}  // namespace downweb::test
