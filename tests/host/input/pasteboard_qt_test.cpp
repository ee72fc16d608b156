// The Qt pasteboard on a private X server: set from the input worker's thread, it takes
// effect on the GUI thread, where another X client can read it; a GUI thread that never gets
// to it makes the call fail in time rather than hang.

#include "host/platform/mac/pasteboard_qt.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "tests/support/x_input_recorder.h"
#include "tests/support/xvfb.h"

namespace orvi::host {
namespace {

using namespace std::chrono_literals;

TEST(QtPasteboard, FailsWithoutAnApplication) {
  EXPECT_THROW(make_qt_pasteboard()->set_string("x"), std::runtime_error);
}

TEST(QtPasteboard, SetFromAnotherThreadOnTheGuiThread) {
  test::Xvfb x;
  test::XInputRecorder other(x.display());
  setenv("DISPLAY", x.display().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  int argc = 1;
  char name[] = "pasteboard_qt_test";
  char* argv[] = {name, nullptr};
  {
    QGuiApplication app(argc, argv);
    const auto pasteboard = make_qt_pasteboard(500ms);

    // The GUI thread busy elsewhere: the worker gives up instead of waiting for ever.
    EXPECT_THROW(std::async(std::launch::async, [&] { pasteboard->set_string("late"); }).get(),
                 std::runtime_error);

    auto set = std::async(std::launch::async, [&] {
      pasteboard->clear();
      pasteboard->set_string("粘贴 paste");
    });
    while (set.wait_for(1ms) != std::future_status::ready) QCoreApplication::processEvents();
    set.get();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "粘贴 paste");
    // Another client asks while the application keeps serving its events.
    auto read = std::async(std::launch::async, [&] { return other.read_clipboard(); });
    while (read.wait_for(1ms) != std::future_status::ready) QCoreApplication::processEvents();
    EXPECT_EQ(read.get(), "粘贴 paste");
  }
  unsetenv("DISPLAY");
}

}  // namespace
}  // namespace orvi::host
