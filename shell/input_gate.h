#pragma once
// While a press runs the window doesn't respond to the user: clicks, keys,
// wheel turns and the like are dropped, not kept for later, so nothing done
// meanwhile has any effect afterwards. Painting and a close from the window
// system still go through.

#include <QObject>

namespace downweb {

class InputGate : public QObject {
  Q_OBJECT
 public:
  // Watches every event of the application; open at first.
  InputGate();
  ~InputGate() override;

  void close() { closed_ = true; }
  void open() { closed_ = false; }
  bool isClosed() const { return closed_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool closed_ = false;
};

}  // namespace downweb
