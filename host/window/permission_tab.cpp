/*
 * Builds the permissions tab from a static table of two rows. Each row has a title, an explanation
 * and two buttons whose clicks call the delegate through the row's member-function pointers.
 * Object names come from the row's name plus a fixed suffix.
 */
#include <functional>

#include "host/window/tabs.h"
#include "host/window/window_style.h"

namespace orvi::host {
namespace {

struct PermissionRow {
  const char* name;
  const char* title;
  const char* explanation;
  // Vertical anchor of the row: the explanation is placed at base_y − 20 and the buttons at base_y
  // − 16, so the screen row at 154 puts them at 134 and 138.
  int base_y;
  void (AppDelegate::*request)();
  void (AppDelegate::*settings)();
};

void add_row(AppDelegate& delegate, QWidget* page, const PermissionRow& row) {
  const std::string name = row.name;
  auto* title = make_label(QString::fromUtf8(row.title), page, (name + "Title").c_str(),
                           system_font(14, Weight::bold), label_colour());
  place(title, PAGE_HEIGHT, 18, row.base_y, 100, 20);
  auto* explanation =
      make_label(QString::fromUtf8(row.explanation), page, (name + "Explanation").c_str(),
                 system_font(12), secondary_label_colour());
  place(explanation, PAGE_HEIGHT, 18, row.base_y - 20, 230, 20);

  auto* request = new QPushButton(QString::fromUtf8("请求"), page);
  request->setObjectName(QString::fromStdString(name + "RequestButton"));
  place(request, PAGE_HEIGHT, 262, row.base_y - 16, 68, 32);
  auto* settings = new QPushButton(QString::fromUtf8("设置"), page);
  settings->setObjectName(QString::fromStdString(name + "SettingsButton"));
  place(settings, PAGE_HEIGHT, 342, row.base_y - 16, 68, 32);

  // The member pointer is copied into the lambda and called on the delegate at each click.
  QObject::connect(request, &QPushButton::clicked,
                   [&delegate, action = row.request] { (delegate.*action)(); });
  QObject::connect(settings, &QPushButton::clicked,
                   [&delegate, action = row.settings] { (delegate.*action)(); });
}

}  // namespace

QWidget* permissionTab(AppDelegate& delegate) {
  auto* page = new QWidget;
  page->setObjectName("permissions");
  page->resize(PAGE_WIDTH, PAGE_HEIGHT);
  // A static table, so a new row needs only an entry with its own name, base_y and pair of
  // delegate methods.
  static constexpr PermissionRow ROWS[] = {
      {"screen", "录屏权限", "允许网页端查看本机屏幕", 154, &AppDelegate::requestScreenPermission,
       &AppDelegate::openScreenSettings},
      {"input", "辅助功能", "允许 Agent 控制鼠标和键盘", 86,
       &AppDelegate::requestAccessibilityPermission, &AppDelegate::openAccessibilitySettings},
  };
  for (const PermissionRow& row : ROWS) add_row(delegate, page, row);
  return page;
}

}  // namespace orvi::host
