#include "shell/main_window.h"

#include <QColor>
#include <QGridLayout>
#include <QPalette>

#include "shell/log_layout.h"

namespace downweb {
namespace {

// Paints `role` of one widget's palette; palettes, unlike style sheets, keep
// the widget's own look otherwise.
void paint(QWidget& widget, QPalette::ColorRole role) {
  QPalette palette = widget.palette();
  palette.setColor(role, QColor(backgroundColour));
  widget.setPalette(palette);
  widget.setAutoFillBackground(true);
}

QLabel* makeLabel(QWidget& parent, const char* text) {
  auto* label = new QLabel(QString::fromUtf8(text), &parent);
  label->setTextFormat(Qt::PlainText);
  paint(*label, QPalette::Window);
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

  auto* t = new QPlainTextEdit(&windows);
  useLogAreaLayout(*t);
  t->setObjectName("t");
  t->setAccessibleName(QString::fromUtf8(logAccessibleName));
  t->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  t->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  paint(*t, QPalette::Base);
  // Centred in its cells at its natural size, not stretched over them.
  grid->addWidget(t, 3, 0, 3, 2, Qt::AlignCenter);
  widgets.t = t;

  if (status) {
    widgets.label1 = makeLabel(windows, promptText);
    grid->addWidget(widgets.label1, 0, 0, 1, 1, Qt::AlignLeft);

    auto* e_user = new QLineEdit(&windows);
    e_user->setObjectName("e_user");
    e_user->setAccessibleName(QString::fromUtf8(promptText));
    paint(*e_user, QPalette::Base);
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

  paint(windows, QPalette::Window);
  // The size follows the content and the user can't change it.
  grid->setSizeConstraint(QLayout::SetFixedSize);
  // Qt would hand the keyboard focus to the first widget of the chain when
  // the window is activated; the window keeps it itself instead.
  windows.setFocusPolicy(Qt::StrongFocus);
  windows.setFocus(Qt::OtherFocusReason);
  return widgets;
}

}  // namespace downweb
