#include "shell/log_layout.h"

#include <QFontMetricsF>
#include <QTextBlock>
#include <QTextDocument>

namespace downweb {

bool isLongLine(const QTextBlock& block) { return block.length() > longestLaidOutLine; }

QRectF LogAreaLayout::blockBoundingRect(const QTextBlock& block) const {
  if (!block.isValid() || !isLongLine(block)) return QPlainTextDocumentLayout::blockBoundingRect(block);
  // One empty line's room; the block's own layout stays empty, so painting
  // it draws nothing and costs nothing.
  const qreal lineHeight = QFontMetricsF(document()->defaultFont()).lineSpacing();
  return QRectF(0, 0, 0, block.isVisible() ? lineHeight : 0);
}

void useLogAreaLayout(QPlainTextEdit& t) {
  auto* document = new QTextDocument(&t);
  document->setDocumentLayout(new LogAreaLayout(document));
  document->setUndoRedoEnabled(false);
  document->setDefaultFont(t.font());
  t.setDocument(document);
}

}  // namespace downweb
