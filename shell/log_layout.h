#pragma once
// The log area's layout. Qt lays out a block of text as a whole, and the
// line breaking of one long unbroken line costs time that grows with the
// square of its length: a harvested link of a few MiB would hold the window
// for minutes. Lines longer than a bound are kept in the text but not laid
// out: they show as one empty line.

#include <QPlainTextDocumentLayout>
#include <QPlainTextEdit>

namespace downweb {

// Blocks longer than this (in UTF-16 code units) are not laid out. Laying
// out one this long takes a few milliseconds.
inline constexpr int longestLaidOutLine = 8 * 1024;

class LogAreaLayout : public QPlainTextDocumentLayout {
  Q_OBJECT
 public:
  using QPlainTextDocumentLayout::QPlainTextDocumentLayout;
  QRectF blockBoundingRect(const QTextBlock& block) const override;
};

// Gives `t` a fresh, empty document laid out by LogAreaLayout, without undo
// history: the log keeps no copy of what a write replaced. Call once, before
// anything is written.
void useLogAreaLayout(QPlainTextEdit& t);

// Whether `block` is too long to be laid out.
bool isLongLine(const QTextBlock& block);

}  // namespace downweb
