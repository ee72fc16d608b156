// The Linux stand-in for the screen-capture service: the monitors of the X display named by
// DISPLAY (the combined desktop where XRandR lists none), the first one the main display, and a
// stream that grabs its display with XShm at the stream's rate, scales it to the stream's size
// and hands it over as a BGRA sample. A picture equal to the one before is marked idle, as the
// system marks an unchanged screen; the cursor is not drawn (XShm has none). Right after the host
// posts input the stream grabs early, as soon as its interval allows, since the system's stream
// would deliver the change that input makes at once (screen_change_hint.h).
//
// Threads: one per started stream, "host::capture", grabbing until the stream is stopped or the
// X server goes; then it tells the output the stream stopped with an error.

#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "agent/platform/thread_name.h"
#include "common/x11/screen_x11.h"
#include "host/platform/capture_stream.h"
#include "host/platform/linux/screen_change_hint.h"

namespace orvi::host {
namespace {

using Clock = std::chrono::steady_clock;

// Samples handed over and not yet dropped, shared by a stream and its samples.
struct InFlight {
  std::atomic<long> count{0};
};

// Picture buffers come back here once both their sample and the comparison with the next grab
// are done with them: a frame then neither allocates nor zero-fills a screen's worth of memory,
// nor faults its pages in afresh. A few are kept; the rest go back to the system.
class PicturePool : public std::enable_shared_from_this<PicturePool> {
 public:
  std::shared_ptr<OwnedImage> take(int width, int height) {
    std::unique_ptr<OwnedImage> image;
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        image = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!image) image = std::make_unique<OwnedImage>();
    image->width = width;
    image->height = height;
    image->stride = width * 4;
    image->pixels.resize(static_cast<std::size_t>(image->stride) * height);
    return {image.release(), [weak = weak_from_this()](OwnedImage* done) {
              std::unique_ptr<OwnedImage> owned(done);
              if (auto pool = weak.lock()) pool->give_back(std::move(owned));
            }};
  }

 private:
  static constexpr std::size_t KEPT = 4;

  void give_back(std::unique_ptr<OwnedImage> image) {
    std::lock_guard lock(mutex_);
    if (free_.size() < KEPT) free_.push_back(std::move(image));
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<OwnedImage>> free_;
};

class GrabbedSample final : public ScreenSample {
 public:
  GrabbedSample(std::shared_ptr<const OwnedImage> image, FrameStatus status,
                Clock::time_point taken, std::shared_ptr<InFlight> in_flight)
      : image_(std::move(image)), status_(status), taken_(taken), in_flight_(std::move(in_flight)) {
    ++in_flight_->count;
  }
  ~GrabbedSample() override { --in_flight_->count; }

  bool valid() const override { return true; }
  std::optional<std::int64_t> status() const override { return static_cast<std::int64_t>(status_); }
  std::optional<ImageView> pixels() override { return image_->view(); }
  double presentationTime() const override {
    return std::chrono::duration<double>(taken_.time_since_epoch()).count();
  }

 private:
  std::shared_ptr<const OwnedImage> image_;
  FrameStatus status_;
  Clock::time_point taken_;
  std::shared_ptr<InFlight> in_flight_;
};

// After posted input: the delays of the early grabs, and the least time between any two grabs.
constexpr std::chrono::milliseconds FOLLOW_UPS[] = {
    std::chrono::milliseconds(5), std::chrono::milliseconds(20), std::chrono::milliseconds(50)};
constexpr std::chrono::milliseconds MIN_SPACING{15};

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
    // The last picture handed over, shared with its sample (neither changes it).
    std::shared_ptr<const OwnedImage> previous;
    auto next = Clock::now();
    // When the last complete picture and the last grab were taken (long ago at first).
    Clock::time_point last_complete{}, last_grab{};
    // Grabs after posted input: at these delays from the latest event, each only once the
    // interval since the last complete picture has passed, until one finds the change (the
    // client on the screen takes a moment to draw it). Past the last, the tick takes over.
    std::size_t follow_up = std::size(FOLLOW_UPS);
    Clock::time_point input_at{};
    // Its lock is the registry's; it only flags and wakes.
    ScreenChangeListener listener([this] {
      {
        std::lock_guard lock(mutex_);
        input_noted_ = Clock::now();
      }
      cv_.notify_all();
    });
    for (;;) {
      bool early = false;
      {
        std::unique_lock lock(mutex_);
        for (;;) {
          if (stopping_) return;
          if (input_noted_) {
            input_at = *input_noted_;
            input_noted_.reset();
            follow_up = 0;
          }
          auto until = next;
          if (follow_up < std::size(FOLLOW_UPS)) {
            until = std::min(until, std::max({input_at + FOLLOW_UPS[follow_up],
                                              last_complete + interval, last_grab + MIN_SPACING}));
          }
          if (Clock::now() >= until) {
            early = until < next;
            break;
          }
          cv_.wait_until(lock, until);
        }
      }
      // The interval is the least time between two complete pictures, as the system's stream
      // keeps it: a late grab never makes the next one come sooner.
      const auto taken = Clock::now();
      next = taken + interval;
      last_grab = taken;
      if (early) ++follow_up;
      // The stream's buffers: a sample that would be the third one waiting is not made, nor is
      // the screen grabbed for it. `previous` stays the last picture handed over, so a change
      // that came while the buffers were full is complete in the next sample, not idle.
      if (in_flight_->count >= configuration_.queueDepth) continue;
      std::shared_ptr<OwnedImage> picture =
          pool_->take(configuration_.width, configuration_.height);
      try {
        scale_into(grab->grab(area_), *picture);
      } catch (const std::runtime_error& error) {
        output_->didStopWithError(error.what());
        return;
      }
      const bool unchanged = previous && picture->pixels == previous->pixels;
      if (!unchanged) {
        previous = picture;
        last_complete = taken;
        follow_up = std::size(FOLLOW_UPS);
      }
      auto sample = std::make_shared<GrabbedSample>(
          std::move(picture), unchanged ? FrameStatus::idle : FrameStatus::complete, taken,
          in_flight_);
      queue_([output = output_, sample = std::move(sample)]() mutable {
        output->didOutputSampleBuffer(std::move(sample), SampleType::screen);
      });
    }
  }

  void scale_into(const ImageView& image, OwnedImage& out) {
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
    // X leaves the fourth byte undefined; a stream's BGRA is opaque. One row of 0xff copied into
    // every row's alpha (stride 0), with libyuv's vector code.
    opaque_row_.resize(static_cast<std::size_t>(out.width), 0xff);
    if (libyuv::ARGBCopyYToAlpha(opaque_row_.data(), 0, out.pixels.data(), out.stride, out.width,
                                 out.height) != 0) {
      throw std::runtime_error("setting the alpha failed");
    }
  }

  const CaptureArea area_;
  const StreamConfiguration configuration_;
  const std::shared_ptr<StreamOutput> output_;
  SampleQueue queue_;
  std::shared_ptr<InFlight> in_flight_ = std::make_shared<InFlight>();
  const std::shared_ptr<PicturePool> pool_ = std::make_shared<PicturePool>();
  std::vector<std::uint8_t> opaque_row_;  // the capture thread's
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  // When the host last posted input, not yet taken up by the capture thread.
  std::optional<Clock::time_point> input_noted_;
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
