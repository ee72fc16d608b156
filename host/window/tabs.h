#pragma once
// The device and permissions tabs of the host window: built once, on the main thread, over
// the delegate's labels and buttons. Their widgets carry object names for the tests.

#include <QPushButton>
#include <QWidget>

#include "host/shell/app_delegate.h"

namespace orvi::host {

// The device tab's page (436 × 218): identity, status line, start and stop.
QWidget* deviceTab(AppDelegate& delegate);
// The permissions tab's page: two rows, each with a request and a settings button.
QWidget* permissionTab(AppDelegate& delegate);

// Both copy buttons' action: the verification code when the sender's identifier is exactly
// "验证码", the device ID otherwise; as the field shows it, "-" included.
void copyClicked(AppDelegate& delegate, const QObject* sender);

// The property that tells the two copy buttons apart.
inline constexpr const char* IDENTIFIER_PROPERTY = "identifier";

}  // namespace orvi::host
