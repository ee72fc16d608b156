// Samples turned into frames in the agent's standard input: the conversion (size, framing,
// picture, quality), which samples are dropped, and the delivery into a real pipe with a slow,
// stalled, absent or vanished reader.

#include <turbojpeg.h>

#include "host/capture/frame_conversion.h"
#include "tests/host/capture/capture_fixture.h"

namespace orvi::host::test {
namespace {

// The first two entries of each quantisation table, in file order.
std::vector<std::vector<int>> quantisation_starts(const std::string& jpeg) {
  std::vector<std::vector<int>> tables;
  std::size_t at = 2;
  while (at + 4 <= jpeg.size()) {
    const auto marker = static_cast<unsigned char>(jpeg[at + 1]);
    const std::size_t length =
        (static_cast<unsigned char>(jpeg[at + 2]) << 8) | static_cast<unsigned char>(jpeg[at + 3]);
    if (marker == 0xDB) {
      for (std::size_t t = at + 4; t + 65 <= at + 2 + length; t += 65) {
        tables.push_back(
            {static_cast<unsigned char>(jpeg[t + 1]), static_cast<unsigned char>(jpeg[t + 2])});
      }
    }
    if (marker == 0xDA) break;
    at += 2 + length;
  }
  return tables;
}

bool has_segment(const std::string& jpeg, unsigned char marker) {
  std::size_t at = 2;
  while (at + 4 <= jpeg.size()) {
    if (static_cast<unsigned char>(jpeg[at + 1]) == marker) return true;
    if (static_cast<unsigned char>(jpeg[at + 1]) == 0xDA) return false;
    at += 2 + ((static_cast<unsigned char>(jpeg[at + 2]) << 8) |
               static_cast<unsigned char>(jpeg[at + 3]));
  }
  return false;
}

TEST(FrameConversion, PaddedBgraBecomesOneExactlyFramedBaselineJpeg) {
  struct Case {
    int width, height, input_width, input_height, want_width, want_height;
  };
  for (const Case& c : std::vector<Case>{{1280, 831, 1512, 982, 1280, 831},
                                         {2560, 1600, 2560, 1600, 1280, 800},
                                         {640, 400, 1440, 900, 640, 400}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const OwnedImage image = quadrants(c.width, c.height);
    FrameConverter converter;
    const auto frame = converter.convert(image.view(), c.input_width, c.input_height, 1234567);
    ASSERT_TRUE(frame);

    // One line: marker, compact JSON of six integers, one line feed; the JPEG right after.
    const std::string_view marker = "__ORVI_FRAME_BYTES__";
    ASSERT_TRUE(frame->line.starts_with(marker));
    ASSERT_EQ(frame->line.find('\n'), frame->line.size() - 1);
    const std::string json =
        frame->line.substr(marker.size(), frame->line.size() - 1 - marker.size());
    EXPECT_EQ(json.find_first_of(" \r\t"), std::string::npos);
    const auto header = nlohmann::json::parse(json);
    EXPECT_EQ(header, nlohmann::json({{"width", c.want_width},
                                      {"height", c.want_height},
                                      {"inputWidth", c.input_width},
                                      {"inputHeight", c.input_height},
                                      {"bytes", frame->jpeg.size()},
                                      {"timestamp", 1234567}}));
    for (const auto& [key, value] : header.items()) EXPECT_TRUE(value.is_number_integer()) << key;
    ASSERT_GE(frame->jpeg.size(), 2u);
    EXPECT_EQ(frame->jpeg.substr(0, 2), "\xFF\xD8");

    // Baseline (SOF0), not progressive; the picture as drawn, padding unseen.
    EXPECT_TRUE(has_segment(frame->jpeg, 0xC0));
    const auto decoded = decode_jpeg(frame->jpeg);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, c.want_width);
    EXPECT_EQ(decoded->height, c.want_height);
    const int w = decoded->width, h = decoded->height;
    EXPECT_TRUE(near(decoded->at(w / 4, h / 4), {255, 0, 0}));
    EXPECT_TRUE(near(decoded->at(3 * w / 4, h / 4), {0, 255, 0}));
    EXPECT_TRUE(near(decoded->at(w / 4, 3 * h / 4), {0, 0, 255}));
    EXPECT_TRUE(near(decoded->at(3 * w / 4, 3 * h / 4), {255, 255, 255}));
    EXPECT_TRUE(near(decoded->at(w - 1, h / 4), {0, 255, 0}, 40));
  }
}

TEST(FrameConversion, QualityIs54OnTheStandardTablesWith420Subsampling) {
  const OwnedImage image = quadrants(320, 200);
  FrameConverter converter;
  const auto frame = converter.convert(image.view(), 320, 200, 0);
  ASSERT_TRUE(frame);
  // libjpeg's standard tables scaled for quality 54 (scale 92%): luminance 16, 11 → 15, 10;
  // chrominance 17, 18 → 16, 17. Quality 45 would give 18, 12 and 19, 20.
  EXPECT_EQ(quantisation_starts(frame->jpeg), (std::vector<std::vector<int>>{{15, 10}, {16, 17}}));
  tjhandle handle = tjInitDecompress();
  int width = 0, height = 0, subsampling = -1, colorspace = -1;
  ASSERT_EQ(tjDecompressHeader3(handle, reinterpret_cast<const unsigned char*>(frame->jpeg.data()),
                                frame->jpeg.size(), &width, &height, &subsampling, &colorspace),
            0);
  tjDestroy(handle);
  EXPECT_EQ(subsampling, TJSAMP_420);
}

OwnedImage noise(std::uint32_t seed) {
  // Larger as JPEG than a pipe's buffer, so that each write waits for the reader.
  OwnedImage image = quadrants(1280, 720, 0);
  for (auto& byte : image.pixels) {
    seed = seed * 1103515245 + 12345;
    byte = static_cast<std::uint8_t>(seed >> 24);
  }
  return image;
}

class FrameDelivery : public CaptureTest {
 protected:
  // Capture started by the agent, stream n's start completed; without waiting for writes.
  std::shared_ptr<FakeStream> running_stream(std::size_t n) {
    capture_line(R"({"action":"start"})");
    delegate_->captureQueue.drain();
    auto stream = service_->stream(n);
    stream->complete_start();
    delegate_->captureQueue.drain();
    return stream;
  }
};

TEST_F(FrameDelivery, OnlyWholeCompleteOrStartedSamplesBecomeFrames) {
  make_capturing();
  attach_reader();
  auto stream = running_stream(1);
  struct Case {
    std::string name;
    std::shared_ptr<ScreenSample> sample;
    SampleType type = SampleType::screen;
    bool framed;
  };
  const OwnedImage image = quadrants(64, 48);
  const std::vector<Case> cases{
      {"no attachments", std::make_shared<FakeSample>(image), SampleType::screen, true},
      {"complete", std::make_shared<FakeSample>(image, 0), SampleType::screen, true},
      {"started", std::make_shared<FakeSample>(image, 4), SampleType::screen, true},
      {"idle", std::make_shared<FakeSample>(image, 1), SampleType::screen, false},
      {"blank", std::make_shared<FakeSample>(image, 2), SampleType::screen, false},
      {"suspended", std::make_shared<FakeSample>(image, 3), SampleType::screen, false},
      {"stopped", std::make_shared<FakeSample>(image, 5), SampleType::screen, false},
      {"unknown 6", std::make_shared<FakeSample>(image, 6), SampleType::screen, false},
      {"unknown -1", std::make_shared<FakeSample>(image, -1), SampleType::screen, false},
      {"invalid", std::make_shared<FakeSample>(image, 0, false), SampleType::screen, false},
      {"no image", std::make_shared<FakeSample>(image, 0, true, false), SampleType::screen, false},
      {"audio", std::make_shared<FakeSample>(image, 0), SampleType::audio, false},
  };
  std::size_t frames = 0;
  for (const Case& c : cases) {
    stream->deliver(c.sample, c.type);
    if (c.framed) ++frames;
    EXPECT_EQ(frames_arrived(), frames) << c.name;
  }
  for (const auto& item : reader_->items()) {
    if (item.is_frame()) {
      EXPECT_EQ(item.header["inputWidth"], 1512);
    }
  }
}

TEST_F(FrameDelivery, ASlowReaderGetsWholeFramesOneAtATimeWithLinesOnlyBetweenThem) {
  auto& host = make_capturing(Millis(20000));
  const OwnedImage picture = noise(1);
  auto& reader = attach_reader();
  auto stream = running_stream(1);

  // While the reader is stalled, a round of samples and permission lines: the first frame's
  // write waits for it and holds the one claim, so every later sample is dropped, not queued.
  for (std::size_t round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    reader.set_paused(true);
    for (int i = 1; i <= 10; ++i) {
      stream->deliver(std::make_shared<FakeSample>(picture));
      if (i % 4 == 0) host.sendPermissionState(true);
    }
    delegate_->streamOutputQueue.drain();
    {
      std::lock_guard lock(delegate_->frameWriteLock);
      EXPECT_TRUE(delegate_->frameWritePending);
    }
    reader.set_paused(false);
    EXPECT_EQ(frames_arrived(), round);
  }
  EXPECT_FALSE(reader.broken());
  const std::string permission = bridge::permission_line(true, false);
  for (const auto& item : reader.items()) {
    if (item.is_frame()) {
      EXPECT_EQ(item.header["bytes"], item.jpeg.size());
      const auto decoded = decode_jpeg(item.jpeg);
      ASSERT_TRUE(decoded);
      EXPECT_EQ(decoded->width, 1280);
    } else {
      EXPECT_TRUE(item.text == permission || item.text.starts_with("marker-")) << item.text;
    }
  }
}

TEST_F(FrameDelivery, StartStopCyclesWithAStalledReaderHoldNoMoreThanOneFrame) {
  make_capturing(Millis(20000));
  const OwnedImage picture = noise(7);
  auto& reader = attach_reader();
  reader.set_paused(true);
  for (std::size_t cycle = 1; cycle <= 40; ++cycle) {
    auto stream = running_stream(cycle);
    for (int i = 0; i < 3; ++i) stream->deliver(std::make_shared<FakeSample>(picture));
    delegate_->streamOutputQueue.drain();
    capture_line(R"({"action":"stop"})");
    delegate_->captureQueue.drain();
  }
  reader.set_paused(false);
  EXPECT_EQ(frames_arrived(), 1u);
  EXPECT_FALSE(reader.broken());
}

TEST_F(FrameDelivery, WithoutAnAgentFramesAreDroppedAndFlowAgainOnceOneReads) {
  make_capturing();
  auto stream = running_stream(1);
  for (int i = 0; i < 5; ++i) {
    stream->deliver(std::make_shared<FakeSample>(quadrants(64, 48)));
    settle();
  }
  EXPECT_FALSE(delegate_->hasInputPipe());
  attach_reader();
  stream->deliver(std::make_shared<FakeSample>(quadrants(64, 48)));
  EXPECT_EQ(frames_arrived(), 1u);
}

TEST_F(FrameDelivery, AVanishedReaderTurnsCaptureOffAndTheNextStartBuildsANewStream) {
  make_capturing();
  auto& reader = attach_reader();
  auto stream = running_stream(1);
  reader.close_now();
  reader_.reset();  // the read end is closed now
  stream->deliver(std::make_shared<FakeSample>(quadrants(64, 48)));
  settle();
  // The write failed (no signal ended this process) and capture stopped.
  EXPECT_EQ(state(), State::idle);
  EXPECT_FALSE(stream->running());

  attach_reader();
  auto next = running_stream(2);
  EXPECT_EQ(state(), State::running);
  next->deliver(std::make_shared<FakeSample>(quadrants(64, 48)));
  EXPECT_EQ(frames_arrived(), 1u);
}

TEST_F(FrameDelivery, AFrameQueuedBeforeAStopIsNotWrittenAfterIt) {
  make_capturing(Millis(20000));
  auto& reader = attach_reader();
  reader.set_paused(true);
  auto stream = running_stream(1);
  // A long line fills the pipe and holds the input queue; the frame claimed next waits behind.
  const std::string long_line(200000, 'x');
  delegate_->writeAgentInput(long_line + "\n");
  stream->deliver(std::make_shared<FakeSample>(quadrants(64, 48)));
  delegate_->streamOutputQueue.drain();
  capture_line(R"({"action":"stop"})");
  delegate_->captureQueue.drain();
  reader.set_paused(false);
  EXPECT_EQ(frames_arrived(), 0u);
  const auto items = reader.items();
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items[0].text, long_line);

  // The claim was given back: the next start's frames flow.
  stream = running_stream(2);
  stream->deliver(std::make_shared<FakeSample>(quadrants(64, 48)));
  EXPECT_EQ(frames_arrived(), 1u);
}

}  // namespace
}  // namespace orvi::host::test
