#include "shell/main_window.h"

#include <QColor>
#include <QGridLayout>
#include <QPalette>

#include "shell/log_layout.h"

namespace downweb {
namespace {

// The text colours of Qt's own light palette. A widget given the mint
// background also gets these, so a dark desktop theme's light text never
// lands on it; under a light theme they are the colours it had anyway.
const QColor lightText(Qt::black);
const QColor lightPlaceholderText(0, 0, 0, 128);

// Paints `background` of one widget's palette and the text role drawn on it;
// palettes, unlike style sheets, keep the widget's own look otherwise.
void paint(QWidget& widget, QPalette::ColorRole background, QPalette::ColorRole text) {
  QPalette palette = widget.palette();
  palette.setColor(background, QColor(backgroundColour));
  palette.setColor(text, lightText);
  if (text == QPalette::Text) palette.setColor(QPalette::PlaceholderText, lightPlaceholderText);
  widget.setPalette(palette);
  widget.setAutoFillBackground(true);
}

QLabel* makeLabel(QWidget& parent, const char* text) {
  auto* label = new QLabel(QString::fromUtf8(text), &parent);
  label->setTextFormat(Qt::PlainText);
  paint(*label, QPalette::Window, QPalette::WindowText);
  return label;
}

}  // namespace

std::unique_ptr<QWidget> createMainWindow() {
  auto windows = std::make_unique<QWidget>();
  windows->setObjectName("windows");
  windows->setWindowTitle(QString::fromUtf8(windowTitle));
  return windows;
}

MainWindowWidgets layOutMainWindow(QWidget& windows, bool status) {
  MainWindowWidgets widgets;
  widgets.windows = &windows;
  auto* grid = new QGridLayout(&windows);

  widgets.creditLabel = makeLabel(windows, creditText);
  widgets.creditLabel->setObjectName("creditLabel");
  grid->addWidget(widgets.creditLabel, 0, 1, 1, 1, Qt::AlignLeft);

  if (status) {
    widgets.label1 = makeLabel(windows, promptText);
    grid->addWidget(widgets.label1, 0, 0, 1, 1, Qt::AlignLeft);

    auto* e_user = new QLineEdit(&windows);
    e_user->setObjectName("e_user");
    e_user->setAccessibleName(QString::fromUtf8(promptText));
    paint(*e_user, QPalette::Base, QPalette::Text);
    grid->addWidget(e_user, 2, 0, 1, 1, Qt::AlignLeft);
    widgets.e_user = e_user;

    auto* b_login = new QPushButton(QString::fromUtf8(downloadText), &windows);
    b_login->setObjectName("b_login");
    b_login->setAccessibleName(QString::fromUtf8(downloadText));
    b_login->setAutoDefault(false);
    grid->addWidget(b_login, 2, 1, 1, 1, Qt::AlignRight);
    widgets.b_login = b_login;
  } else {
    widgets.label1 = makeLabel(windows, offlineText);
    grid->addWidget(widgets.label1, 0, 0, 1, 1, Qt::AlignLeft);
  }
  widgets.label1->setObjectName("label1");

  // Made last, so Tab reaches it last: the entry and the button come first,
  // as the form reads.
  auto* t = new QPlainTextEdit(&windows);
  useLogAreaLayout(*t);
  t->setObjectName("t");
  t->setAccessibleName(QString::fromUtf8(logAccessibleName));
  t->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  t->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Tab leaves the area instead of typing a tab character into it.
  t->setTabChangesFocus(true);
  paint(*t, QPalette::Base, QPalette::Text);
  // Centred in its cells at its natural size, not stretched over them.
  grid->addWidget(t, 3, 0, 3, 2, Qt::AlignCenter);
  widgets.t = t;

  paint(windows, QPalette::Window, QPalette::WindowText);
  // The size follows the content and the user can't change it.
  grid->setSizeConstraint(QLayout::SetFixedSize);
  // Qt would hand the keyboard focus to the first widget of the chain when
  // the window is activated; the window keeps it itself instead. It takes it
  // only here, never by Tab or a click: it is no stop of the Tab chain.
  windows.setFocusPolicy(Qt::NoFocus);
  windows.setFocus(Qt::OtherFocusReason);
  return widgets;
}

}  // namespace downweb
