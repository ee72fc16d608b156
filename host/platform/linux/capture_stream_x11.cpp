// The Linux stand-in for the screen-capture service: the monitors of the X display named by
// DISPLAY (the combined desktop where XRandR lists none), the first one the main display, and a
// stream that grabs its display with XShm at the stream's rate, scales it to the stream's size
// and hands it over as a BGRA sample. A picture equal to the one before is marked idle, as the
// system marks an unchanged screen; the cursor is not drawn (XShm has none).
//
// Threads: one per started stream, "host::capture", grabbing until the stream is stopped or the
// X server goes; then it tells the output the stream stopped with an error.

#include <libyuv/scale_argb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "agent/platform/thread_name.h"
#include "common/x11/screen_x11.h"
#include "host/platform/capture_stream.h"

namespace orvi::host {
namespace {

using Clock = std::chrono::steady_clock;

// Samples handed over and not yet dropped, shared by a stream and its samples.
struct InFlight {
  std::atomic<long> count{0};
};

class GrabbedSample final : public ScreenSample {
 public:
  GrabbedSample(OwnedImage image, FrameStatus status, Clock::time_point taken,
                std::shared_ptr<InFlight> in_flight)
      : image_(std::move(image)), status_(status), taken_(taken), in_flight_(std::move(in_flight)) {
    ++in_flight_->count;
  }
  ~GrabbedSample() override { --in_flight_->count; }

  bool valid() const override { return true; }
  std::optional<std::int64_t> status() const override { return static_cast<std::int64_t>(status_); }
  std::optional<ImageView> pixels() override { return image_.view(); }
  double presentationTime() const override {
    return std::chrono::duration<double>(taken_.time_since_epoch()).count();
  }

 private:
  OwnedImage image_;
  FrameStatus status_;
  Clock::time_point taken_;
  std::shared_ptr<InFlight> in_flight_;
};

class X11CaptureStream final : public CaptureStream {
 public:
  X11CaptureStream(CaptureArea area, StreamConfiguration configuration,
                   std::shared_ptr<StreamOutput> output)
      : area_(area), configuration_(configuration), output_(std::move(output)) {}

  ~X11CaptureStream() override { end_thread(); }

  std::optional<std::string> addStreamOutput(SampleQueue queue) override {
    if (!queue) return "no sample queue";
    queue_ = std::move(queue);
    return std::nullopt;
  }

  void startCapture(Completion done) override {
    std::unique_ptr<GrabContext> grab;
    try {
      if (!queue_) throw std::runtime_error("the stream has no output");
      if (configuration_.width < 1 || configuration_.height < 1 ||
          configuration_.minimumFrameIntervalTimescale < 1) {
        throw std::runtime_error("invalid stream configuration");
      }
      grab = open_x11_screen();
    } catch (const std::runtime_error& error) {
      done(error.what());
      return;
    }
    thread_ = std::thread([this, grab = std::move(grab)]() mutable { run(std::move(grab)); });
    done(std::nullopt);
  }

  void stopCapture(Completion done) override {
    end_thread();
    done(std::nullopt);
  }

 private:
  void end_thread() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  void run(std::unique_ptr<GrabContext> grab) {
    set_thread_name("host::capture");
    const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
        static_cast<double>(configuration_.minimumFrameIntervalValue) /
        configuration_.minimumFrameIntervalTimescale));
    OwnedImage previous;
    auto next = Clock::now();
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        if (cv_.wait_until(lock, next, [this] { return stopping_; })) return;
      }
      // The interval is the least time between two pictures, as the system's stream keeps it:
      // a late grab never makes the next one come sooner.
      const auto taken = Clock::now();
      next = taken + interval;
      // The stream's buffers: a sample that would be the third one waiting is not made, nor is
      // the screen grabbed for it. `previous` stays the last picture handed over, so a change
      // that came while the buffers were full is complete in the next sample, not idle.
      if (in_flight_->count >= configuration_.queueDepth) continue;
      OwnedImage picture;
      try {
        picture = scaled(grab->grab(area_));
      } catch (const std::runtime_error& error) {
        output_->didStopWithError(error.what());
        return;
      }
      const bool unchanged = picture.pixels == previous.pixels;
      if (!unchanged) previous = picture;
      auto sample = std::make_shared<GrabbedSample>(
          std::move(picture), unchanged ? FrameStatus::idle : FrameStatus::complete, taken,
          in_flight_);
      queue_([output = output_, sample = std::move(sample)]() mutable {
        output->didOutputSampleBuffer(std::move(sample), SampleType::screen);
      });
    }
  }

  OwnedImage scaled(const ImageView& image) const {
    OwnedImage out;
    out.width = configuration_.width;
    out.height = configuration_.height;
    out.stride = out.width * 4;
    out.pixels.resize(static_cast<std::size_t>(out.stride) * out.height);
    if (image.width == out.width && image.height == out.height) {
      for (int y = 0; y < out.height; ++y) {
        std::memcpy(out.pixels.data() + static_cast<std::size_t>(y) * out.stride,
                    image.data + static_cast<std::size_t>(y) * image.stride, out.stride);
      }
    } else if (libyuv::ARGBScale(image.data, image.stride, image.width, image.height,
                                 out.pixels.data(), out.stride, out.width, out.height,
                                 libyuv::kFilterBilinear) != 0) {
      throw std::runtime_error("image scaling failed");
    }
    // X leaves the fourth byte undefined; a stream's BGRA is opaque.
    for (std::size_t i = 3; i < out.pixels.size(); i += 4) out.pixels[i] = 0xff;
    return out;
  }

  const CaptureArea area_;
  const StreamConfiguration configuration_;
  const std::shared_ptr<StreamOutput> output_;
  SampleQueue queue_;
  std::shared_ptr<InFlight> in_flight_ = std::make_shared<InFlight>();
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

class X11CaptureService final : public CaptureService {
 public:
  void getShareableDisplays(DisplaysDone done) override {
    std::vector<CaptureArea> areas;
    try {
      areas = open_x11_screen()->list_areas();
    } catch (const std::runtime_error& error) {
      done(std::nullopt, error.what());
      return;
    }
    // Each monitor, or the whole desktop where XRandR lists none.
    if (areas.size() > 1) areas.erase(areas.begin());
    std::vector<DisplayInfo> displays;
    {
      std::lock_guard lock(mutex_);
      areas_ = areas;
      for (std::size_t i = 0; i < areas.size(); ++i) {
        displays.push_back({static_cast<std::uint32_t>(i + 1), areas[i].width, areas[i].height});
      }
    }
    done(std::move(displays), {});
  }

  std::uint32_t mainDisplayID() override { return 1; }
  bool hasPreservesAspectRatio() override { return true; }

  std::shared_ptr<CaptureStream> makeStream(const DisplayInfo& display,
                                            const StreamConfiguration& configuration,
                                            std::shared_ptr<StreamOutput> output) override {
    std::lock_guard lock(mutex_);
    if (display.displayID < 1 || display.displayID > areas_.size()) return nullptr;
    return std::make_shared<X11CaptureStream>(areas_[display.displayID - 1], configuration,
                                              std::move(output));
  }

 private:
  std::mutex mutex_;
  std::vector<CaptureArea> areas_;
};

}  // namespace

std::shared_ptr<CaptureService> make_capture_service() {
  return std::make_shared<X11CaptureService>();
}

}  // namespace orvi::host
