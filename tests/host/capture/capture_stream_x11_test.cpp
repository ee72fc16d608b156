// The Linux stand-in for the capture service on a private X server: the stream's size and rate,
// the samples it keeps waiting, idle while the screen is still, and the whole path from the
// agent's "start" to a frame in its standard input.

#include <deque>

#include "host/capture/stream_configuration.h"
#include "host/platform/linux/screen_change_hint.h"
#include "tests/host/capture/capture_fixture.h"
#include "tests/support/x_picture.h"
#include "tests/support/xvfb.h"

namespace orvi::host::test {
namespace {

constexpr std::uint32_t RED = 0xff0000, GREEN = 0x00ff00, BLUE = 0x0000ff, WHITE = 0xffffff;

// Quadrants of a 1920 × 1080 screen.
std::vector<orvi::test::ColorRect> quadrant_rects(std::uint32_t top_left) {
  return {{0, 0, 960, 540, top_left},
          {960, 0, 960, 540, GREEN},
          {0, 540, 960, 540, BLUE},
          {960, 540, 960, 540, WHITE}};
}

Rgb bgra_at(const ImageView& image, int x, int y) {
  const std::uint8_t* p = image.data + static_cast<std::size_t>(y) * image.stride + x * 4;
  return {p[2], p[1], p[0]};
}

// Keeps the samples' blocks until the test runs them, as a busy sample queue would.
class HeldSamples final : public StreamOutput {
 public:
  struct Seen {
    std::optional<std::int64_t> status;
    double at = 0;
    std::shared_ptr<ScreenSample> sample;
  };
  SampleQueue queue() {
    return [this](std::function<void()> block) {
      {
        std::lock_guard lock(mutex_);
        blocks_.push_back(std::move(block));
      }
      cv_.notify_all();
      return true;
    };
  }
  void didOutputSampleBuffer(std::shared_ptr<ScreenSample> sample, SampleType) override {
    last_ = {sample->status(), sample->presentationTime(), std::move(sample)};
  }
  void didStopWithError(const std::string&) override {}

  bool wait_for_blocks(std::size_t n, Millis limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return blocks_.size() >= n; });
  }
  // Runs one waiting block; its sample lives on only in what is returned, if `keep`.
  Seen run_one(bool keep = false) {
    std::function<void()> block;
    {
      std::lock_guard lock(mutex_);
      block = std::move(blocks_.front());
      blocks_.pop_front();
    }
    block();
    block = nullptr;
    Seen seen = std::exchange(last_, {});
    if (!keep) seen.sample.reset();
    return seen;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> blocks_;
  Seen last_;
};

class StandIn : public ::testing::Test {
 protected:
  orvi::test::Xvfb x_{"1920x1080x24"};
  orvi::test::ScopedEnv display_env_{"DISPLAY", x_.display()};
};

TEST_F(StandIn, GrabsTheDisplayAtTheStreamsSizeAndRateIdleWhileStillAndKeepsTwoWaiting) {
  orvi::test::XPicture picture(x_.display(), quadrant_rects(RED));
  auto service = make_capture_service();
  std::optional<std::vector<DisplayInfo>> displays;
  service->getShareableDisplays([&](auto list, std::string) { displays = std::move(list); });
  ASSERT_TRUE(displays);
  const auto display = choose_display(*displays, service->mainDisplayID());
  ASSERT_TRUE(display);
  EXPECT_EQ(display->width, 1920);
  EXPECT_EQ(display->height, 1080);

  auto output = std::make_shared<HeldSamples>();
  auto stream = service->makeStream(
      *display, stream_configuration(display->width, display->height, true), output);
  ASSERT_TRUE(stream);
  ASSERT_FALSE(stream->addStreamOutput(output->queue()));
  std::optional<std::string> start_error = "not called";
  stream->startCapture([&](auto error) { start_error = error; });
  ASSERT_FALSE(start_error);

  // The picture at 1280 × 720, complete.
  HeldSamples::Seen first;
  for (int i = 0; i < 20 && !first.sample; ++i) {
    ASSERT_TRUE(output->wait_for_blocks(1, 5000ms));
    first = output->run_one(true);
    if (first.status != 0) first.sample.reset();
  }
  ASSERT_TRUE(first.sample);
  const auto pixels = first.sample->pixels();
  ASSERT_TRUE(pixels);
  EXPECT_EQ(pixels->width, 1280);
  EXPECT_EQ(pixels->height, 720);
  EXPECT_TRUE(near(bgra_at(*pixels, 320, 180), {255, 0, 0}));
  EXPECT_TRUE(near(bgra_at(*pixels, 960, 180), {0, 255, 0}));
  EXPECT_TRUE(near(bgra_at(*pixels, 320, 540), {0, 0, 255}));
  EXPECT_TRUE(near(bgra_at(*pixels, 960, 540), {255, 255, 255}));

  // With that one and another waiting, no third is made, though the screen changes meanwhile.
  ASSERT_TRUE(output->wait_for_blocks(1, 5000ms));
  orvi::test::XPicture while_full(x_.display(), quadrant_rects(WHITE));
  EXPECT_FALSE(output->wait_for_blocks(2, 500ms));
  first.sample.reset();

  // Once they are let go, the change seen while they were held comes as a complete sample.
  EXPECT_EQ(output->run_one().status, 1);
  ASSERT_TRUE(output->wait_for_blocks(1, 5000ms));
  const HeldSamples::Seen after = output->run_one(true);
  EXPECT_EQ(after.status, 0);
  ASSERT_TRUE(after.sample);
  const auto changed_pixels = after.sample->pixels();
  ASSERT_TRUE(changed_pixels);
  EXPECT_TRUE(near(bgra_at(*changed_pixels, 320, 180), {255, 255, 255}));

  // While the screen is still: idle, never faster than ten a second.
  std::vector<HeldSamples::Seen> still;
  while (still.size() < 6) {
    ASSERT_TRUE(output->wait_for_blocks(1, 5000ms));
    still.push_back(output->run_one());
  }
  for (const auto& s : still) EXPECT_EQ(s.status, 1);
  for (std::size_t i = 1; i < still.size(); ++i) {
    EXPECT_GE(still[i].at - still[i - 1].at, 0.09) << i;
  }

  // A change is complete again.
  orvi::test::XPicture changed(x_.display(), quadrant_rects(GREEN));
  bool complete = false;
  for (int i = 0; i < 10 && !complete; ++i) {
    ASSERT_TRUE(output->wait_for_blocks(1, 5000ms));
    complete = output->run_one().status == 0;
  }
  EXPECT_TRUE(complete);

  std::optional<std::string> stop_error = "not called";
  stream->stopCapture([&](auto error) { stop_error = error; });
  EXPECT_FALSE(stop_error);
}

// Right after the host posts input the stream grabs at once, as the system's stream delivers a
// change to a still screen, yet never two complete pictures closer than its interval. One
// picture a second here, so that the tick is far from what the early grab gives.
TEST_F(StandIn, PostedInputBringsTheChangeBeforeTheNextTickButNotBeforeTheInterval) {
  orvi::test::XPicture picture(x_.display(), quadrant_rects(RED));
  auto service = make_capture_service();
  std::optional<std::vector<DisplayInfo>> displays;
  service->getShareableDisplays([&](auto list, std::string) { displays = std::move(list); });
  ASSERT_TRUE(displays && !displays->empty());
  StreamConfiguration configuration =
      stream_configuration((*displays)[0].width, (*displays)[0].height, true);
  configuration.minimumFrameIntervalTimescale = 1;
  auto output = std::make_shared<HeldSamples>();
  auto stream = service->makeStream((*displays)[0], configuration, output);
  ASSERT_TRUE(stream);
  ASSERT_FALSE(stream->addStreamOutput(output->queue()));
  stream->startCapture([](auto) {});
  auto next = [&] {
    EXPECT_TRUE(output->wait_for_blocks(1, 5000ms));
    return output->run_one();
  };

  ASSERT_EQ(next().status, 0);
  const HeldSamples::Seen idle = next();
  ASSERT_EQ(idle.status, 1);
  // Just after a tick: the next is a second away.
  orvi::test::XPicture clicked(x_.display(), quadrant_rects(WHITE));
  note_screen_may_change();
  const HeldSamples::Seen early = next();
  EXPECT_EQ(early.status, 0);
  EXPECT_LT(early.at - idle.at, 0.5);

  // Input again at once: the change waits for the interval since that picture.
  orvi::test::XPicture again(x_.display(), quadrant_rects(BLUE));
  note_screen_may_change();
  HeldSamples::Seen later = next();
  while (later.status != 0) later = next();
  EXPECT_GE(later.at - early.at, 0.99);

  stream->stopCapture([](auto) {});
}

// The stand-in service, with every idle sample its streams hand over counted once the delegate's
// output has taken it.
class IdleCountingService final : public CaptureService {
 public:
  void getShareableDisplays(DisplaysDone done) override {
    inner_->getShareableDisplays(std::move(done));
  }
  std::uint32_t mainDisplayID() override { return inner_->mainDisplayID(); }
  bool hasPreservesAspectRatio() override { return inner_->hasPreservesAspectRatio(); }
  std::shared_ptr<CaptureStream> makeStream(const DisplayInfo& display,
                                            const StreamConfiguration& configuration,
                                            std::shared_ptr<StreamOutput> output) override {
    return inner_->makeStream(display, configuration,
                              std::make_shared<Counter>(std::move(output), count_));
  }

  bool wait_for_idle(std::size_t n, Millis limit) {
    std::unique_lock lock(count_->mutex);
    return count_->cv.wait_for(lock, limit, [&] { return count_->idle >= n; });
  }

 private:
  struct Count {
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t idle = 0;
  };
  class Counter final : public StreamOutput {
   public:
    Counter(std::shared_ptr<StreamOutput> inner, std::shared_ptr<Count> count)
        : inner_(std::move(inner)), count_(std::move(count)) {}
    void didOutputSampleBuffer(std::shared_ptr<ScreenSample> sample, SampleType type) override {
      const bool idle = sample && sample->status() == 1;
      inner_->didOutputSampleBuffer(std::move(sample), type);
      if (!idle) return;
      {
        std::lock_guard lock(count_->mutex);
        ++count_->idle;
      }
      count_->cv.notify_all();
    }
    void didStopWithError(const std::string& error) override { inner_->didStopWithError(error); }

   private:
    const std::shared_ptr<StreamOutput> inner_;
    const std::shared_ptr<Count> count_;
  };

  const std::shared_ptr<CaptureService> inner_ = make_capture_service();
  const std::shared_ptr<Count> count_ = std::make_shared<Count>();
};

// Started before the host's fixture points PATH at its fake tools.
struct PrivateXServer {
  orvi::test::Xvfb x_{"1920x1080x24"};
  orvi::test::ScopedEnv display_env_{"DISPLAY", x_.display()};
};

class StandInHost : public PrivateXServer, public CaptureTest {};

TEST_F(StandInHost, TheAgentsStartBringsTheScreenAsOneFrameAndAStillScreenBringsNoMore) {
  orvi::test::XPicture picture(x_.display(), quadrant_rects(RED));
  service_ = nullptr;
  auto service = std::make_shared<IdleCountingService>();
  HostSettings s = settings();
  s.capture_service = service;
  make(std::move(s));
  auto& reader = attach_reader();
  capture_line(R"({"action":"start"})");
  ASSERT_TRUE(reader.wait_for_frames(1));
  const auto frame = reader.items().at(0);
  EXPECT_EQ(frame.header["width"], 1280);
  EXPECT_EQ(frame.header["height"], 720);
  EXPECT_EQ(frame.header["inputWidth"], 1920);
  EXPECT_EQ(frame.header["inputHeight"], 1080);
  const auto decoded = decode_jpeg(frame.jpeg);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(near(decoded->at(320, 180), {255, 0, 0}));
  EXPECT_TRUE(near(decoded->at(960, 180), {0, 255, 0}));
  EXPECT_TRUE(near(decoded->at(320, 540), {0, 0, 255}));
  EXPECT_TRUE(near(decoded->at(960, 540), {255, 255, 255}));

  // A still screen: ten idle samples handed to the delegate, and nothing more is written.
  ASSERT_TRUE(service->wait_for_idle(10, 10000ms));
  EXPECT_EQ(frames_arrived(), 1u);

  capture_line(R"({"action":"stop"})");
  settle();
  EXPECT_EQ(state(), State::idle);
}

}  // namespace
}  // namespace orvi::host::test
