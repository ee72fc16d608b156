#pragma once
// What the capture tests share: a capture service whose steps the test completes by hand, a
// reader on the real pipe that stands for the agent's standard input (it splits what arrives
// into frames and text lines as the agent does), and a delegate on the manual clock.

#include <poll.h>

#include <nlohmann/json.hpp>

#include "common/bridge_lines.h"
#include "host/capture/capture_stream_output.h"
#include "tests/host/shell/host_fixture.h"
#include "tests/support/jpeg_picture.h"

namespace orvi::host::test {

using orvi::test::decode_jpeg;
using orvi::test::Decoded;
using orvi::test::near;
using orvi::test::quadrants;
using orvi::test::Rgb;

// One sample as the test makes it.
class FakeSample final : public ScreenSample {
 public:
  explicit FakeSample(OwnedImage image, std::optional<std::int64_t> status = std::nullopt,
                      bool valid = true, bool has_image = true)
      : image_(std::move(image)), status_(status), valid_(valid), has_image_(has_image) {}
  bool valid() const override { return valid_; }
  std::optional<std::int64_t> status() const override { return status_; }
  std::optional<ImageView> pixels() override {
    if (!has_image_) return std::nullopt;
    return image_.view();
  }
  double presentationTime() const override { return 0; }

 private:
  OwnedImage image_;
  std::optional<std::int64_t> status_;
  bool valid_;
  bool has_image_;
};

class FakeStream final : public CaptureStream {
 public:
  FakeStream(DisplayInfo display, StreamConfiguration configuration,
             std::shared_ptr<StreamOutput> output, bool fail_add)
      : display(display),
        configuration(configuration),
        output(std::move(output)),
        fail_add_(fail_add) {}

  std::optional<std::string> addStreamOutput(SampleQueue q) override {
    if (fail_add_) return "cannot add the output";
    std::lock_guard lock(mutex_);
    queue_ = std::move(q);
    return std::nullopt;
  }
  void startCapture(Completion done) override {
    std::lock_guard lock(mutex_);
    start_done_ = std::move(done);
  }
  void stopCapture(Completion done) override {
    {
      std::lock_guard lock(mutex_);
      ++stops_;
    }
    done(std::nullopt);
  }

  // A start the test never completed: its completion holds the stream, as the system's would
  // until it answered.
  void forget_start() {
    std::lock_guard lock(mutex_);
    start_done_ = nullptr;
  }

  // The start completes, with or without an error.
  void complete_start(std::optional<std::string> error = std::nullopt) {
    Completion done;
    {
      std::lock_guard lock(mutex_);
      done = std::exchange(start_done_, nullptr);
      started_ = !error;
    }
    if (done) done(error);
  }
  // A sample through the sample queue, as the service delivers it.
  bool deliver(std::shared_ptr<ScreenSample> sample, SampleType type = SampleType::screen) {
    SampleQueue q;
    {
      std::lock_guard lock(mutex_);
      q = queue_;
    }
    return q && q([out = output, sample = std::move(sample), type] {
             out->didOutputSampleBuffer(sample, type);
           });
  }
  void system_stop() { output->didStopWithError("stopped by the system"); }

  // Started and not asked to stop since.
  bool running() const {
    std::lock_guard lock(mutex_);
    return started_ && stops_ == 0;
  }
  bool started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  int stops() const {
    std::lock_guard lock(mutex_);
    return stops_;
  }

  const DisplayInfo display;
  const StreamConfiguration configuration;
  const std::shared_ptr<StreamOutput> output;

 private:
  mutable std::mutex mutex_;
  const bool fail_add_;
  SampleQueue queue_;
  Completion start_done_;
  bool started_ = false;
  int stops_ = 0;
};

class FakeCaptureService final : public CaptureService {
 public:
  enum class Displays { some, none, error };

  ~FakeCaptureService() override {
    for (const auto& stream : streams_) stream->forget_start();
  }

  void getShareableDisplays(DisplaysDone done) override {
    if (displays_mode == Displays::error) return done(std::nullopt, "content unavailable");
    if (displays_mode == Displays::none) return done(std::vector<DisplayInfo>{}, {});
    done(displays, {});
  }
  std::uint32_t mainDisplayID() override { return main_display; }
  bool hasPreservesAspectRatio() override { return aspect_setting; }
  std::shared_ptr<CaptureStream> makeStream(const DisplayInfo& display,
                                            const StreamConfiguration& configuration,
                                            std::shared_ptr<StreamOutput> output) override {
    auto stream =
        std::make_shared<FakeStream>(display, configuration, std::move(output), fail_add_output);
    std::lock_guard lock(mutex_);
    streams_.push_back(stream);
    return stream;
  }

  std::vector<std::shared_ptr<FakeStream>> streams() const {
    std::lock_guard lock(mutex_);
    return streams_;
  }
  std::shared_ptr<FakeStream> stream(std::size_t n) const { return streams().at(n - 1); }

  std::vector<DisplayInfo> displays{{7, 1512, 982}};
  std::uint32_t main_display = 7;
  Displays displays_mode = Displays::some;
  bool aspect_setting = true;
  bool fail_add_output = false;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakeStream>> streams_;
};

// What the agent would read from its standard input: whole frames and text lines, in order.
class AgentInputReader {
 public:
  struct Item {
    std::string text;  // a text line without its line feed; empty for a frame
    nlohmann::json header;
    std::string raw_line;  // the frame's line with its line feed
    std::string jpeg;
    bool is_frame() const { return !raw_line.empty(); }
  };

  // Reads `fd` on its own thread; `pace` after each frame stands for a slow agent.
  explicit AgentInputReader(Fd fd, Millis pace = Millis(0)) : fd_(std::move(fd)), pace_(pace) {
    thread_ = std::thread([this] { run(); });
  }
  ~AgentInputReader() {
    close_now();
    if (thread_.joinable()) thread_.join();
  }

  std::vector<Item> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  std::size_t frame_count() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(items_.begin(), items_.end(), [](const Item& i) { return i.is_frame(); }));
  }
  // A frame or line the agent could not have read: a header it would refuse, or a torn frame.
  bool broken() const {
    std::lock_guard lock(mutex_);
    return broken_;
  }
  // Until `text` has been read as a line.
  bool wait_for_line(const std::string& text, Millis limit = Millis(20000)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
      return std::any_of(items_.begin(), items_.end(),
                         [&](const Item& i) { return !i.is_frame() && i.text == text; });
    });
  }
  bool wait_for_frames(std::size_t n, Millis limit = Millis(20000)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
      return static_cast<std::size_t>(std::count_if(items_.begin(), items_.end(),
                                                    [](auto& i) { return i.is_frame(); })) >= n;
    });
  }
  void set_paused(bool paused) {
    {
      std::lock_guard lock(mutex_);
      paused_ = paused;
    }
    cv_.notify_all();
  }
  // The agent goes: its end of the pipe closes.
  void close_now() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    cv_.notify_all();
  }

 private:
  // Reads exactly n bytes, or fails at the end of the input.
  bool read_exactly(std::string& out, std::size_t n) {
    while (buffer_.size() < n) {
      if (!fill()) return false;
    }
    out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return true;
  }
  bool fill() {
    char chunk[16384];
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return !paused_ || closing_; });
        if (closing_) return false;
      }
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }

  void run() {
    for (;;) {
      std::size_t lf;
      while ((lf = buffer_.find('\n')) == std::string::npos) {
        if (!fill()) return finish();
      }
      std::string line = buffer_.substr(0, lf);
      buffer_.erase(0, lf + 1);
      Item item;
      std::string_view json;
      if (bridge::strip_marker(line, bridge::FRAME_BYTES_MARKER, json)) {
        item.header = nlohmann::json::parse(json, nullptr, false);
        const auto bytes = item.header.is_object() && item.header.contains("bytes") &&
                                   item.header["bytes"].is_number_integer()
                               ? item.header["bytes"].get<std::int64_t>()
                               : -1;
        if (bytes < 0 || bytes > bridge::MAX_FRAME_BYTES) {
          mark_broken();
          return finish();
        }
        item.raw_line = line + "\n";
        if (!read_exactly(item.jpeg, static_cast<std::size_t>(bytes))) {
          mark_broken();
          return finish();
        }
      } else {
        item.text = line;
      }
      {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(item));
      }
      cv_.notify_all();
      if (items_.back().is_frame() && pace_.count() > 0) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, pace_, [this] { return closing_; });
      }
    }
  }
  void mark_broken() {
    std::lock_guard lock(mutex_);
    broken_ = true;
  }
  void finish() {
    fd_.reset();
    cv_.notify_all();
  }

  Fd fd_;
  const Millis pace_;
  std::string buffer_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Item> items_;
  bool broken_ = false;
  bool paused_ = false;
  bool closing_ = false;
  std::thread thread_;
};

// A delegate with a fake capture service and a pipe standing for the agent's standard input.
class CaptureTest : public HostTest {
 protected:
  void TearDown() override {
    reader_.reset();
    HostTest::TearDown();
  }

  AppDelegate& make_capturing(Millis write_limit = Millis(300)) {
    HostSettings s = settings();
    s.capture_service = service_;
    s.input_write_limit = write_limit;
    return make(std::move(s));
  }

  // The agent's standard input becomes a new pipe, read by a new reader.
  AgentInputReader& attach_reader(Millis pace = Millis(0)) {
    auto pipe = make_pipe();
    delegate_->attachAgentInput(std::move(pipe->write));
    reader_ = std::make_unique<AgentInputReader>(std::move(pipe->read), pace);
    return *reader_;
  }

  void capture_line(const std::string& json) { delegate_->handleCaptureBridge(json); }

  // Every queue has run what was given to it, including what their blocks gave each other.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      delegate_->captureQueue.drain();
      delegate_->streamOutputQueue.drain();
      delegate_->agentInputQueue.drain();
      scheduler_.run_posted();
    }
  }

  enum class State { idle, starting, running };
  State state() {
    State s = State::idle;
    delegate_->captureQueue.async([&] {
      const bool active = delegate_->captureActive();
      s = !active ? State::idle : delegate_->captureStream ? State::running : State::starting;
      // Idle never keeps a stream.
      if (!active && delegate_->captureStream) s = State::running;
    });
    delegate_->captureQueue.drain();
    return s;
  }
  // The frames the reader has got once everything written so far has arrived.
  std::size_t frames_arrived() {
    settle();
    const std::string marker = "marker-" + std::to_string(++markers_);
    delegate_->writeAgentInput(marker + "\n");
    EXPECT_TRUE(reader_->wait_for_line(marker));
    return reader_->frame_count();
  }

  std::shared_ptr<FakeCaptureService> service_ = std::make_shared<FakeCaptureService>();
  std::unique_ptr<AgentInputReader> reader_;
  int markers_ = 0;
};

inline const char* state_name(int s) {
  static const char* names[] = {"Idle", "Starting", "Running"};
  return names[s];
}

}  // namespace orvi::host::test
