#pragma once
// The screen-capture service the host's capture bridge builds its stream on: ScreenCaptureKit on
// macOS (host/platform/mac/capture_stream_mac.mm), an XShm grab at the stream's rate on Linux
// (host/platform/linux/capture_stream_x11.cpp), and a fake the tests complete by hand.
//
// Life cycle: the service is made once and outlives every stream. A stream is made for one
// display and configuration, started once and stopped at most once; it delivers its samples
// through the sample queue it was given and its stop notice to the output object, and holds
// that object until it is released.
//
// Threads: completions (displays, start, stop) arrive on a thread of the service's choosing;
// samples arrive on the sample queue, one at a time and in order.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/image.h"

namespace orvi::host {

struct DisplayInfo {
  std::uint32_t displayID = 0;
  // As the capture service reports them; may be 0 on a broken system.
  int width = 0;
  int height = 0;
};

// 32-bit BGRA, four-character code 'BGRA'.
inline constexpr std::uint32_t PIXEL_FORMAT_BGRA = 0x42475241;

// What the host asks of a stream, setter by setter.
struct StreamConfiguration {
  int width = 0;
  int height = 0;
  // The shortest time between two frames: value / timescale seconds.
  std::int64_t minimumFrameIntervalValue = 1;
  std::int32_t minimumFrameIntervalTimescale = 0;
  long queueDepth = 0;
  std::uint32_t pixelFormat = 0;
  bool scalesToFit = false;
  bool showsCursor = false;
  // Set only where the system has the setting (macOS 14 and later); left at the system's
  // default otherwise.
  std::optional<bool> preservesAspectRatio;
  bool operator==(const StreamConfiguration&) const = default;
};

// A frame's status as the capture service attaches it.
enum class FrameStatus : std::int64_t {
  complete = 0,
  idle = 1,
  blank = 2,
  suspended = 3,
  started = 4,
  stopped = 5,
};

// One sample of a stream. Its pixels stay valid while the sample lives; dropping the sample
// gives its buffer back to the stream.
class ScreenSample {
 public:
  virtual ~ScreenSample() = default;
  virtual bool valid() const = 0;
  // The integer status of the first attachment; empty when there are no attachments, the
  // first has no status, or the status is not an integer.
  virtual std::optional<std::int64_t> status() const = 0;
  // BGRA (blue, green, red, alpha in memory), rows `stride` bytes apart; empty when the
  // sample carries no image.
  virtual std::optional<ImageView> pixels() = 0;
  // When the picture was taken, in seconds on a monotonic clock of the service.
  virtual double presentationTime() const = 0;
};

enum class SampleType { screen, audio, microphone };

// The stream's output and delegate in one: it receives the samples and the notice that the
// system stopped the stream.
class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  // On the sample queue.
  virtual void didOutputSampleBuffer(std::shared_ptr<ScreenSample> sample, SampleType type) = 0;
  // On a thread of the service's choosing; the error is not inspected.
  virtual void didStopWithError(const std::string& error) = 0;
};

using Completion = std::function<void(std::optional<std::string> error)>;
// Queues a block on the sample queue; false when the queue refused it.
using SampleQueue = std::function<bool(std::function<void()>)>;

class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // Adds `output` as the stream's screen output, its samples delivered through `queue`. An
  // error text on failure.
  virtual std::optional<std::string> addStreamOutput(SampleQueue queue) = 0;
  virtual void startCapture(Completion done) = 0;
  virtual void stopCapture(Completion done) = 0;
};

class CaptureService {
 public:
  virtual ~CaptureService() = default;
  // The displays that can be captured, or an error text.
  using DisplaysDone =
      std::function<void(std::optional<std::vector<DisplayInfo>>, std::string error)>;
  virtual void getShareableDisplays(DisplaysDone done) = 0;
  virtual std::uint32_t mainDisplayID() = 0;
  // Whether the system has the aspect-ratio setting (macOS 14 and later).
  virtual bool hasPreservesAspectRatio() = 0;
  // A stream of `display` (no window excluded) with `output` as its delegate; it holds the
  // output until it is released.
  virtual std::shared_ptr<CaptureStream> makeStream(const DisplayInfo& display,
                                                    const StreamConfiguration& configuration,
                                                    std::shared_ptr<StreamOutput> output) = 0;
};

// The system's service: ScreenCaptureKit on macOS, the X11 stand-in elsewhere (the display
// named by DISPLAY, opened when a stream starts).
std::shared_ptr<CaptureService> make_capture_service();

}  // namespace orvi::host
