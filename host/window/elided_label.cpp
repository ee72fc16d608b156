/*
 * Keeps the whole text and redoes the elision whenever the text is set or the label is resized,
 * fitting it to the contents width.
 */
#include "host/window/elided_label.h"

#include <QFontMetrics>

namespace orvi::host {

void ElidedLabel::setFullText(const QString& text) {
  full_ = text;
  setToolTip(text);
  elide();
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  elide();
}

void ElidedLabel::elide() {
  const int room = contentsRect().width();
  setText(fontMetrics().elidedText(full_, mode_, room));
}

}  // namespace orvi::host
