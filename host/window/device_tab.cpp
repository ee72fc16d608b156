/*
 * Builds the device tab: read-only fields for the server, device ID and code, two copy buttons, a
 * status line, and start and stop buttons. Each field, the status line and each service button
 * registers an observer on its model in the delegate, so a later set_text or set_enabled on that
 * model reaches the widget. The copy buttons carry an identifier property that copyClicked reads
 * to choose which value goes to the clipboard; start and stop only forward their clicks to the
 * delegate.
 */
#include <QClipboard>
#include <QGuiApplication>

#include "host/window/tabs.h"
#include "host/window/window_style.h"

namespace orvi::host {
namespace {

QLabel* title_label(const char* text, QWidget* page, const char* name, int y) {
  auto* label =
      make_label(QString::fromUtf8(text), page, name, system_font(13), secondary_label_colour());
  place(label, PAGE_HEIGHT, 18, y, 70, 20);
  return label;
}

// A read-only field: selectable with the mouse, never editable; it follows the delegate.
QLabel* value_field(Label& model, QWidget* page, const char* name, int y, int width) {
  auto* field = make_label(qstr(model.text()), page, name, monospaced_font(14, Weight::medium),
                           label_colour());
  field->setTextInteractionFlags(Qt::TextSelectableByMouse);
  field->setIndent(8);
  field->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  fill_background(field, field_background());
  place(field, PAGE_HEIGHT, 92, y, width, 32);
  // The observer re-reads the model on every set_text, so the field shows the delegate's latest
  // text, not the text captured when it was built.
  model.observe([field, &model] { field->setText(qstr(model.text())); });
  return field;
}

QPushButton* push_button(const QString& title, QWidget* page, const char* name) {
  auto* button = new QPushButton(title, page);
  button->setObjectName(name);
  return button;
}

QPushButton* service_button(Button& model, QWidget* page, const char* name, int x) {
  auto* button = push_button(qstr(model.title()), page, name);
  button->setEnabled(model.enabled());
  place(button, PAGE_HEIGHT, x, 8, 108, 32);
  // The title is read once when the button is built; only the enabled state is followed after
  // that.
  model.observe([button, &model] { button->setEnabled(model.enabled()); });
  return button;
}

}  // namespace

void copyClicked(AppDelegate& delegate, const QObject* sender) {
  const QVariant identifier = sender ? sender->property(IDENTIFIER_PROPERTY) : QVariant();
  // Only a sender whose identifier equals the string set on the code's copy button picks the code;
  // a null sender, a missing property or any other value falls back to the device ID.
  const bool code = identifier.isValid() && identifier.toString() == QString::fromUtf8("验证码");
  const std::string& text = code ? delegate.codeValue.text() : delegate.idValue.text();
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  clipboard->setText(qstr(text));
  // Goes through the model, so the status observer registered in deviceTab updates the visible
  // label.
  delegate.statusLabel.set_text("已复制");
}

QWidget* deviceTab(AppDelegate& delegate) {
  auto* page = new QWidget;
  page->setObjectName("device");
  page->resize(PAGE_WIDTH, PAGE_HEIGHT);

  title_label("服务器", page, "serverTitle", 173);
  value_field(delegate.serverValue, page, "serverValue", 166, 314);

  title_label("设备 ID", page, "idTitle", 129);
  value_field(delegate.idValue, page, "idValue", 122, 244);
  auto* copy_id = push_button(QString::fromUtf8("复制"), page, "copyIdButton");
  copy_id->setProperty(IDENTIFIER_PROPERTY, QString::fromUtf8("设备 ID"));
  place(copy_id, PAGE_HEIGHT, 346, 122, 64, 32);

  title_label("验证码", page, "codeTitle", 85);
  value_field(delegate.codeValue, page, "codeValue", 78, 244);
  auto* copy_code = push_button(QString::fromUtf8("复制"), page, "copyCodeButton");
  copy_code->setProperty(IDENTIFIER_PROPERTY, QString::fromUtf8("验证码"));
  place(copy_code, PAGE_HEIGHT, 346, 78, 64, 32);

  title_label("状态", page, "statusTitle", 46);
  auto* status = make_label(qstr(delegate.statusLabel.text()), page, "statusLabel",
                            system_font(13, Weight::bold), system_blue());
  place(status, PAGE_HEIGHT, 92, 46, 300, 20);
  delegate.statusLabel.observe(
      [status, &delegate] { status->setText(qstr(delegate.statusLabel.text())); });

  auto* start = service_button(delegate.startButton, page, "startButton", 92);
  // Both observers are registered inside service_button, so the set_enabled(false) that follows
  // reaches the stop widget as well.
  auto* stop = service_button(delegate.stopButton, page, "stopButton", 212);
  // Nothing runs yet when the window is built.
  delegate.stopButton.set_enabled(false);

  // The delegate owns the window, so it outlives every button.
  for (QPushButton* copy : {copy_id, copy_code}) {
    // Each lambda passes its own button as the sender, so copyClicked finds the identifier set on
    // that button above.
    QObject::connect(copy, &QPushButton::clicked,
                     [&delegate, copy] { copyClicked(delegate, copy); });
  }
  QObject::connect(start, &QPushButton::clicked, [&delegate] { delegate.startClicked(); });
  QObject::connect(stop, &QPushButton::clicked, [&delegate] { delegate.stopClicked(); });
  return page;
}

}  // namespace orvi::host
