// The X11 clipboard against another client on a private X server: reading what another
// application owns, serving our own text until someone takes the selection over.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "agent/platform/platform.h"
#include "tests/support/x_input_recorder.h"
#include "tests/support/xvfb.h"

namespace orvi {
namespace {

using namespace std::chrono_literals;

class ClipboardX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("DISPLAY", x_.display().c_str(), 1);
    platform_ = make_native_platform();
    clipboard_ = platform_->open_clipboard();
    ASSERT_TRUE(clipboard_);
  }
  void TearDown() override { unsetenv("DISPLAY"); }

  test::Xvfb x_{"640x480x24"};
  test::XInputRecorder other_{x_.display()};
  std::unique_ptr<Platform> platform_;
  std::unique_ptr<Clipboard> clipboard_;
};

TEST_F(ClipboardX11, ReadsOthersAndServesItsOwnUntilTakenOver) {
  EXPECT_EQ(clipboard_->get_text(), "") << "nobody owns the clipboard yet";

  other_.own_clipboard("从别处复制的 text");
  EXPECT_EQ(clipboard_->get_text(), "从别处复制的 text");

  clipboard_->set_text("粘贴 this");
  EXPECT_EQ(other_.read_clipboard(), "粘贴 this");
  EXPECT_EQ(other_.read_clipboard(), "粘贴 this") << "served for as long as we own it";
  EXPECT_FALSE(other_.owns_clipboard());
  EXPECT_EQ(clipboard_->get_text(), "粘贴 this");

  other_.own_clipboard("newer");
  EXPECT_EQ(clipboard_->get_text(), "newer");
}

TEST_F(ClipboardX11, ReadsWhatAnotherClientTookJustBefore) {
  // No pause between the take-over and the read: the notice that we lost the selection may
  // still be on its way when the read comes in.
  for (int round = 0; round < 40; ++round) {
    clipboard_->set_text("ours " + std::to_string(round));
    const std::string theirs = "theirs " + std::to_string(round);
    other_.own_clipboard(theirs);
    ASSERT_EQ(clipboard_->get_text(), theirs) << "round " << round;
  }
}

TEST_F(ClipboardX11, ReadsLargeTextSentInIncrements) {
  std::string large;
  while (large.size() < 300'000) large += "第" + std::to_string(large.size()) + "行 line\n";
  other_.own_clipboard(large, 65'536);
  EXPECT_EQ(clipboard_->get_text(), large);
}

TEST_F(ClipboardX11, KnowsWhenItsTextWasFetched) {
  clipboard_->set_text("wait for me");
  const auto start = std::chrono::steady_clock::now();
  clipboard_->wait_until_fetched(0.05);  // nobody fetches: returns after its timeout
  EXPECT_EQ(other_.read_clipboard(), "wait for me");
  clipboard_->wait_until_fetched(60);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the fetch went unnoticed";
}

}  // namespace
}  // namespace orvi
