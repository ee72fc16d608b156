#pragma once
// The general pasteboard through Qt's clipboard: the host is a Qt application on every
// platform, so no Objective-C is needed for it. QClipboard belongs to the GUI thread; calls
// from another thread (the input worker's) are carried out there, and give up with
// std::runtime_error after `timeout` when the GUI thread does not get to them (it may be
// waiting for the input worker itself, on quit). Also throws without a QGuiApplication.

#include <chrono>
#include <memory>

#include "host/input/input_injector.h"

namespace orvi::host {

std::unique_ptr<Pasteboard> make_qt_pasteboard(
    std::chrono::milliseconds timeout = std::chrono::seconds(2));

}  // namespace orvi::host
