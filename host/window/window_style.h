#pragma once
// Placement, fonts and colours of the host window. Frames are written as the Mac measures them,
// (x, y, width, height) in points from the lower-left corner of the parent, and flipped once,
// here, into Qt's top-left geometry; a point is one pixel, so are font sizes.

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QRect>
#include <QString>
#include <QWidget>

namespace orvi::host {

// The one flip: y = parent height − y − height.
QRect flipped_frame(int parent_height, int x, int y, int width, int height);
// Sets `widget`'s geometry to the flipped frame inside a parent `parent_height` high.
void place(QWidget* widget, int parent_height, int x, int y, int width, int height);

// Every tab's page is this size; its children are placed inside it.
inline constexpr int PAGE_WIDTH = 436;
inline constexpr int PAGE_HEIGHT = 218;

enum class Weight { regular, medium, bold };
QFont system_font(int pixels, Weight weight = Weight::regular);
QFont monospaced_font(int pixels, Weight weight);

QColor window_background();
QColor field_background();
QColor file_row_background();
QColor label_colour();
QColor secondary_label_colour();
QColor system_blue();

// A widget painted with a background of its own.
void fill_background(QWidget* widget, const QColor& colour);

// A plain view with a rounded background (the card, a file row).
class RoundedView final : public QWidget {
 public:
  RoundedView(const QColor& colour, int radius, QWidget* parent = nullptr)
      : QWidget(parent), colour_(colour), radius_(radius) {}
  const QColor& colour() const { return colour_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor colour_;
  int radius_;
};
void set_text_colour(QWidget* widget, const QColor& colour);

// A plain label with its font, colour and object name.
QLabel* make_label(const QString& text, QWidget* parent, const char* name, const QFont& font,
                   const QColor& colour);

QString qstr(std::string_view utf8);

}  // namespace orvi::host
