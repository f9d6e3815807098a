#include "shell/log_area.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTextCursor>
#include <QThread>

namespace downweb {
namespace {

// Inserts through a copy of the insertion point: the widget's own cursor,
// standing at the same place, moves along behind the new text, and the view
// is not scrolled to follow it.
void insertAtInsertionPoint(QPlainTextEdit& t, const QString& text) {
  QTextCursor cursor = t.textCursor();
  cursor.clearSelection();
  cursor.insertText(text);
}

// Runs `write` on t's thread; from another thread it is queued there, and
// dropped if the widget is gone by then.
template <typename Write>
void onGuiThread(QPlainTextEdit& t, Write write) {
  if (QThread::currentThread() == t.thread()) {
    write(t);
    return;
  }
  QPointer<QPlainTextEdit> target(&t);
  QMetaObject::invokeMethod(
      &t,
      [target, write] {
        if (target) write(*target);
      },
      Qt::QueuedConnection);
}

}  // namespace

void showMsg(QPlainTextEdit& t, const std::string& text) {
  t.setReadOnly(false);
  QTextCursor everything(t.document());
  everything.select(QTextCursor::Document);
  everything.removeSelectedText();
  insertAtInsertionPoint(t, QString::fromStdString(text));
  t.setReadOnly(true);
}

void addMsg(QPlainTextEdit& t, const std::string& text) {
  t.setReadOnly(false);
  insertAtInsertionPoint(t, QString::fromStdString(text));
  t.setReadOnly(true);
}

LogWrites logWritesFor(QPlainTextEdit& t) {
  QPlainTextEdit* area = &t;
  return LogWrites{
      [area](const std::string& text) {
        onGuiThread(*area, [text](QPlainTextEdit& w) { showMsg(w, text); });
      },
      [area](const std::string& text) { onGuiThread(*area, [text](QPlainTextEdit& w) { addMsg(w, text); }); },
  };
}

void carryOutPendingWrites(QPlainTextEdit& t) { QCoreApplication::sendPostedEvents(&t, QEvent::MetaCall); }

}  // namespace downweb
