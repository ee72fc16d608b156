/*
 * Turns Mac-style bottom-left frames into Qt geometry and supplies the window's fonts, colours and
 * plain-text labels. place, fill_background, set_text_colour and make_label change the widget they
 * are given; the other helpers only return values.
 */
#include "host/window/window_style.h"

#include <QFontDatabase>
#include <QPainter>
#include <QPalette>

namespace orvi::host {

QRect flipped_frame(int parent_height, int x, int y, int width, int height) {
  // Example: in a parent 218 high, a frame at y 10 with height 20 gets a Qt top of 218 − 10 − 20 =
  // 188.
  return QRect(x, parent_height - y - height, width, height);
}

void place(QWidget* widget, int parent_height, int x, int y, int width, int height) {
  widget->setGeometry(flipped_frame(parent_height, x, y, width, height));
}

namespace {

QFont::Weight qt_weight(Weight weight) {
  switch (weight) {
    case Weight::medium:
      return QFont::Medium;
    case Weight::bold:
      return QFont::Bold;
    case Weight::regular:
      // Regular, and any value outside the three names, falls through to QFont::Normal below.
      break;
  }
  return QFont::Normal;
}

}  // namespace

QFont system_font(int pixels, Weight weight) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  // A pixel size, not a point size, so that fonts follow the one-point-one-pixel rule the frames
  // use.
  font.setPixelSize(pixels);
  font.setWeight(qt_weight(weight));
  return font;
}

QFont monospaced_font(int pixels, Weight weight) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPixelSize(pixels);
  font.setWeight(qt_weight(weight));
  return font;
}

QColor window_background() {
  // fromRgbF takes each channel as a fraction from 0 to 1.
  return QColor::fromRgbF(0.957f, 0.969f, 0.984f);
}
QColor field_background() {
  return QColor::fromRgbF(0.933f, 0.953f, 0.973f);
}
QColor file_row_background() {
  return QColor::fromRgbF(0.965f, 0.976f, 0.988f);
}
// The Mac's label colours in light appearance: black, and black at half strength.
QColor label_colour() {
  return QColor(0, 0, 0);
}
QColor secondary_label_colour() {
  return QColor(0, 0, 0, 128);
}
QColor system_blue() {
  return QColor(0, 122, 255);
}

void fill_background(QWidget* widget, const QColor& colour) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::Window, colour);
  widget->setPalette(palette);
  // Without auto-fill, Qt does not paint the Window role behind the widget, and the colour set
  // above would not show.
  widget->setAutoFillBackground(true);
}

void RoundedView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // With no pen the shape is only filled, with no outline; antialiasing smooths the curved
  // corners.
  painter.setPen(Qt::NoPen);
  painter.setBrush(colour_);
  painter.drawRoundedRect(QRectF(rect()), radius_, radius_);
}

void set_text_colour(QWidget* widget, const QColor& colour) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, colour);
  // ButtonText is set as well, so the same call colours a button's text as well as a label's.
  palette.setColor(QPalette::ButtonText, colour);
  widget->setPalette(palette);
}

QLabel* make_label(const QString& text, QWidget* parent, const char* name, const QFont& font,
                   const QColor& colour) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  // Values come from the agent's output: never read as markup.
  label->setTextFormat(Qt::PlainText);
  label->setFont(font);
  set_text_colour(label, colour);
  return label;
}

QString qstr(std::string_view utf8) {
  // The explicit length lets a view that is not null-terminated convert without reading past its
  // end.
  return QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
}

}  // namespace orvi::host
