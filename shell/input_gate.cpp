#include "shell/input_gate.h"

#include <QCoreApplication>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QInputMethod>
#include <QSignalBlocker>
#include <algorithm>

namespace downweb {
namespace {

// What a user does to a window; a close request is not among them.
bool isUserInput(QEvent::Type type) {
  switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
    case QEvent::InputMethod:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::NativeGesture:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
      return true;
    default:
      return false;
  }
}

}  // namespace

InputGate::InputGate() { QCoreApplication::instance()->installEventFilter(this); }

InputGate::~InputGate() {
  if (closed_) QGuiApplication::restoreOverrideCursor();
  if (QCoreApplication* app = QCoreApplication::instance()) app->removeEventFilter(this);
}

void InputGate::close() {
  if (closed_) return;
  closed_ = true;
  // Over every widget of the window, also those with a cursor of their own.
  QGuiApplication::setOverrideCursor(Qt::WaitCursor);
  for (const QPointer<QLineEdit>& entry : entries_)
    if (entry) kept_.push_back({entry, entry->text()});
}

void InputGate::open() {
  if (!closed_) return;
  closed_ = false;
  kept_.clear();
  QGuiApplication::restoreOverrideCursor();
  // A dead key typed meanwhile never reached the window as a key: the input
  // method holds it, and would compose it with the next key typed.
  QGuiApplication::inputMethod()->reset();
}

void InputGate::guard(QAbstractButton& button) {
  connect(&button, &QAbstractButton::pressed, this, [this, &button] {
    if (closed_) refusedPresses_.push_back(&button);
  });
}

void InputGate::guard(QLineEdit& entry) {
  entries_.emplace_back(&entry);
  connect(&entry, &QLineEdit::textChanged, this, [this, &entry] {
    if (!closed_) return;
    for (const KeptEntry& kept : kept_) {
      if (kept.entry != &entry || entry.text() == kept.text) continue;
      const QSignalBlocker quiet(entry);
      entry.setText(kept.text);
    }
  });
}

bool InputGate::admitsClick(const QAbstractButton& button) {
  const auto refused = std::find(refusedPresses_.begin(), refusedPresses_.end(), &button);
  if (refused != refusedPresses_.end()) {
    refusedPresses_.erase(refused);
    return false;
  }
  return !closed_;
}

bool InputGate::eventFilter(QObject* watched, QEvent* event) {
  return closed_ ? isUserInput(event->type()) : QObject::eventFilter(watched, event);
}

}  // namespace downweb
