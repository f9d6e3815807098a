#pragma once
// While a press runs the window doesn't respond to the user: clicks, keys,
// wheel turns and the like are dropped, not kept for later, so nothing done
// meanwhile has any effect afterwards; the pointer shows the busy cursor.
// Painting and a close from the window system still go through.

#include <QAbstractButton>
#include <QLineEdit>
#include <QObject>
#include <QPointer>
#include <QString>
#include <vector>

namespace downweb {

class InputGate : public QObject {
  Q_OBJECT
 public:
  // Watches every event of the application; open at first.
  InputGate();
  ~InputGate() override;

  void close();
  void open();
  bool isClosed() const { return closed_; }

  // What reaches a widget by a call rather than an event (an accessibility
  // client's press of a button, its edit of an entry) is refused too.
  void guard(QAbstractButton& button);
  void guard(QLineEdit& entry);

  // Whether a click of a guarded button is to be carried out: not while the
  // gate is closed, nor one whose press came while it was (an accessibility
  // press clicks a moment later, maybe after the gate has opened).
  bool admitsClick(const QAbstractButton& button);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct KeptEntry {
    QPointer<QLineEdit> entry;
    QString text;  // as it was when the gate closed
  };

  bool closed_ = false;
  std::vector<QPointer<QLineEdit>> entries_;
  std::vector<KeptEntry> kept_;  // while closed
  std::vector<const QAbstractButton*> refusedPresses_;
};

}  // namespace downweb
