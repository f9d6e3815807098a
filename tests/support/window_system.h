#pragma once
// What the user does, delivered as the window system delivers it: through the
// platform's event queue (QWindowSystemInterface, asynchronously), not by
// calling the widgets. A window manager's close (the title bar's ×, Alt+F4)
// arrives the same way, as a close request to the window.

#include <QPointF>
#include <QString>
#include <QWidget>
#include <QWindow>

namespace downweb::test {

// Where a click lands: worked out on the GUI thread, usable from any thread.
struct ClickTarget {
  QWindow* window = nullptr;
  QPointF local;
  QPointF global;
};

// The centre of `widget`, which must be shown.
ClickTarget centreOf(const QWidget& widget);

// These queue the event and return; any thread may call them.
void sendClick(const ClickTarget& target);
void sendKey(QWindow* window, Qt::Key key, const QString& text = {}, Qt::KeyboardModifiers modifiers = {});
void sendText(QWindow* window, const QString& text);
void sendCloseRequest(QWindow* window);

}  // namespace downweb::test
