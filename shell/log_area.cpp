#include "shell/log_area.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "capture/diagnostics.h"
#include "capture/time_bounds.h"

namespace downweb {
namespace {

// Inserts at the end of the log, where the last write ended, through a
// cursor of its own: a click of the user's moves only the widget's cursor,
// and the view is not scrolled to follow the new text.
void insertAtEnd(QPlainTextEdit& t, const QString& text) {
  QTextCursor cursor(t.document());
  cursor.movePosition(QTextCursor::End);
  // Text added to a block that is already laid out would be laid out again
  // at once, however long it grows; a block without layout is laid out
  // lazily, and only if it is short.
  cursor.block().clearLayout();
  cursor.insertText(text);
}

void replaceAll(QPlainTextEdit& t, const QString& text) {
  t.setReadOnly(false);
  QTextCursor everything(t.document());
  everything.select(QTextCursor::Document);
  everything.removeSelectedText();
  insertAtEnd(t, text);
  t.setReadOnly(true);
}

void add(QPlainTextEdit& t, const QString& text) {
  t.setReadOnly(false);
  insertAtEnd(t, text);
  t.setReadOnly(true);
}

// A write as the widget takes it: converted by the thread that writes, so
// that a line as long as a page (a hostile link) costs the GUI thread only
// its insertion.
struct Write {
  bool replaces;  // showMsg rather than addMsg
  QString text;
};

// The text as the widget takes it; the UTF-8 copy is let go first, so a line
// as long as a page is held twice at most.
QString takeText(std::string& text) {
  QString converted = QString::fromStdString(text);
  std::string().swap(text);
  return converted;
}

// Hands every write to the GUI thread, which alone looks at `target`, so a
// widget that is gone is noticed there. Writes wait in one queue, in call
// order, whichever thread made them; the GUI thread carries out whatever
// has gathered by the time it gets to them, in one go. The first write after
// a quiet spell wakes it at once; while writes keep coming it looks again
// every logGatherInterval, so a busy worker costs a few hundred wake-ups a
// second rather than one per line.
class LogRelay : public std::enable_shared_from_this<LogRelay> {
 public:
  explicit LogRelay(QPlainTextEdit& t) : target_(&t) {}

  void write(Write write) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(std::move(write));
      wake = !scheduled_;
      scheduled_ = true;
    }
    if (!wake) return;
    // The application object lives on the GUI thread until after every
    // worker has ended; the widget may not. A wake-up that can't be posted
    // leaves the next write to wake the GUI thread, so the log isn't
    // silenced for good.
    try {
      QMetaObject::invokeMethod(
          QCoreApplication::instance(), [self = shared_from_this()] { self->gather(); },
          Qt::QueuedConnection);
    } catch (...) {
      unschedule();
      throw;
    }
  }

 private:
  // On the GUI thread, while writes are scheduled: carries out what has
  // come, then looks again after a while; a look that finds nothing ends
  // the spell, and the next write wakes the GUI thread again.
  void gather() {
    std::vector<Write> writes;
    {
      std::lock_guard lock(mutex_);
      writes.swap(pending_);
      if (writes.empty()) {
        scheduled_ = false;
        return;
      }
    }
    try {
      carryOutAll(writes);
    } catch (const std::bad_alloc&) {
      reportFailure("showing lines in the log: out of memory");
    }
    try {
      QTimer::singleShot(logGatherInterval, Qt::PreciseTimer, QCoreApplication::instance(),
                         [self = shared_from_this()] { self->gather(); });
    } catch (const std::bad_alloc&) {
      unschedule();
      reportFailure("showing lines in the log: out of memory");
    }
  }

  void unschedule() {
    std::lock_guard lock(mutex_);
    scheduled_ = false;
  }

  void carryOutAll(std::vector<Write>& writes) {
    // Consecutive additions go in as one insertion: the same text at the
    // same place, laid out once.
    QString added;
    for (Write& write : writes) {
      if (!write.replaces) {
        if (added.isEmpty())
          added = std::move(write.text);
        else
          added += write.text;
        continue;
      }
      if (!added.isEmpty()) carryOut(false, added);
      carryOut(true, write.text);
    }
    if (!added.isEmpty()) carryOut(false, added);
  }

  void carryOut(bool replaces, QString& text) {
    if (!target_) return;
    // A line the window can't find memory for is lost, not the program.
    try {
      if (replaces)
        replaceAll(*target_, text);
      else
        add(*target_, text);
    } catch (const std::bad_alloc&) {
      reportFailure("showing a line in the log: out of memory");
    }
    text = QString();
  }

  QPointer<QPlainTextEdit> target_;
  std::mutex mutex_;
  std::vector<Write> pending_;
  bool scheduled_ = false;  // a gather() is queued or waits on its timer
};

}  // namespace

void showMsg(QPlainTextEdit& t, const std::string& text) { replaceAll(t, QString::fromStdString(text)); }

void addMsg(QPlainTextEdit& t, const std::string& text) { add(t, QString::fromStdString(text)); }

LogWrites logWritesFor(QPlainTextEdit& t) {
  auto relay = std::make_shared<LogRelay>(t);
  return LogWrites{
      [relay](std::string text) {
        relay->write({true, takeText(text)});
      },
      [relay](std::string text) {
        relay->write({false, takeText(text)});
      },
  };
}

}  // namespace downweb
