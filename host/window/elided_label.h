#pragma once
// A one-line label that shortens its text with an ellipsis to fit its width, in the middle or
// at the end, and keeps the whole text (also as its tooltip).

#include <QLabel>

namespace orvi::host {

class ElidedLabel final : public QLabel {
 public:
  // Plain text always: a file name such as "<img src=…>" must read as itself.
  ElidedLabel(Qt::TextElideMode mode, QWidget* parent) : QLabel(parent), mode_(mode) {
    setTextFormat(Qt::PlainText);
  }
  void setFullText(const QString& text);
  const QString& fullText() const { return full_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void elide();

  Qt::TextElideMode mode_;
  QString full_;
};

}  // namespace orvi::host
