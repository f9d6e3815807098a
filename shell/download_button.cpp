#include "shell/download_button.h"

namespace downweb {

void connectDownloadButton(const MainWindowWidgets& widgets, CaptureSlot& presses, InputGate& inputGate) {
  if (widgets.b_login == nullptr) return;  // the offline form has no button
  QLineEdit* e_user = widgets.e_user;
  QPushButton* b_login = widgets.b_login;
  inputGate.guard(*b_login);
  inputGate.guard(*e_user);
  QObject::connect(b_login, &QPushButton::clicked, b_login, [e_user, b_login, &presses, &inputGate] {
    // One press at a time; while one runs, no click reaches the button.
    if (!inputGate.admitsClick(*b_login)) return;
    inputGate.close();
    // The press ends on its own thread; the gate lives on this one, and
    // outlives the press (the window stops a press before it goes).
    const bool started = presses.start(e_user->text().toStdString(), [gate = &inputGate] {
      QMetaObject::invokeMethod(
          gate, [gate] { gate->open(); }, Qt::QueuedConnection);
    });
    if (!started) inputGate.open();
  });
}

}  // namespace downweb
