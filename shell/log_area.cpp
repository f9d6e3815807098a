#include "shell/log_area.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTextBlock>
#include <QTextCursor>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "shell/log_layout.h"

namespace downweb {
namespace {

// Inserts through a copy of the insertion point: the widget's own cursor,
// standing at the same place, moves along behind the new text, and the view
// is not scrolled to follow it.
void insertAtInsertionPoint(QPlainTextEdit& t, const QString& text) {
  QTextCursor cursor = t.textCursor();
  cursor.clearSelection();
  // Text added to a block that is already laid out would be laid out again
  // at once, however long it grows; a block without layout is laid out
  // lazily, and only if it is short.
  cursor.block().clearLayout();
  cursor.insertText(text);
}

struct Write {
  bool replaces;  // showMsg rather than addMsg
  std::string text;
};

void carryOut(QPlainTextEdit& t, const Write& write) {
  if (write.replaces)
    showMsg(t, write.text);
  else
    addMsg(t, write.text);
}

// Hands the writes of other threads to the GUI thread. It is made on the GUI
// thread, which alone looks at `target`, so a widget that is gone is noticed
// there. Writes wait in one queue, in call order; whatever has gathered by
// the time the GUI thread gets to it is carried out in one go. The first
// write after a quiet spell wakes the GUI thread at once; while writes keep
// coming it looks again every `gatherInterval`, so a busy worker costs a few
// hundred wake-ups a second rather than one per line.
class LogRelay : public std::enable_shared_from_this<LogRelay> {
 public:
  explicit LogRelay(QPlainTextEdit& t) : target_(&t) {}

  void write(Write write) {
    if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
      carryOutPending();
      if (target_) carryOut(*target_, write);
      return;
    }
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(std::move(write));
      wake = !scheduled_;
      scheduled_ = true;
    }
    // The application object lives on the GUI thread until after every
    // worker has ended; the widget may not.
    if (wake)
      QMetaObject::invokeMethod(
          QCoreApplication::instance(), [self = shared_from_this()] { self->gather(); },
          Qt::QueuedConnection);
  }

  // On the GUI thread.
  void carryOutPending() { carryOutAll(takePending()); }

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
    carryOutAll(writes);
    QTimer::singleShot(gatherInterval, Qt::PreciseTimer, QCoreApplication::instance(),
                       [self = shared_from_this()] { self->gather(); });
  }

  std::vector<Write> takePending() {
    std::vector<Write> writes;
    std::lock_guard lock(mutex_);
    writes.swap(pending_);
    return writes;
  }

  void carryOutAll(const std::vector<Write>& writes) {
    if (!target_) return;
    // Consecutive additions go in as one insertion: the same text at the
    // same place, laid out once.
    std::string added;
    for (const Write& write : writes) {
      if (!write.replaces) {
        added += write.text;
        continue;
      }
      if (!added.empty()) addMsg(*target_, std::exchange(added, {}));
      showMsg(*target_, write.text);
    }
    if (!added.empty()) addMsg(*target_, added);
  }

  // Short beside what a person can see, long beside one line's download.
  static constexpr std::chrono::milliseconds gatherInterval{4};

  QPointer<QPlainTextEdit> target_;
  std::mutex mutex_;
  std::vector<Write> pending_;
  bool scheduled_ = false;  // a gather() is queued or waits on its timer
};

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
  auto relay = std::make_shared<LogRelay>(t);
  return LogWrites{
      [relay](const std::string& text) {
        relay->write({true, text});
      },
      [relay](const std::string& text) {
        relay->write({false, text});
      },
      [relay] { relay->carryOutPending(); },
  };
}

}  // namespace downweb
