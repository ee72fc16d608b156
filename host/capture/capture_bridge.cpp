// The capture bridge: the agent's "start" and "stop", the stream they build and stop, and every
// sample of it turned into one frame in the agent's standard input.
//
// Each start is one generation, counted on captureQueue; a stop ends it. A block, a stream
// start's completion or the system's stop notice acts only for the generation that is still
// current, and a stream that arrives for an earlier one is stopped instead of kept. Samples carry
// their stream's generation and become frames only while it is live, and a frame is claimed and
// written only while it is: nothing is written after a stop that was seen before its write began
// (a write already under way when the stop runs still goes out whole).
//
// At most one frame is on its way to the agent: the claim under frameWriteLock, and only the
// write block, once it has run, gives the claim back. A stalled agent thus costs the samples,
// never a queue of frames, however often capture is switched.

#include <nlohmann/json.hpp>

#include "common/json_nesting.h"
#include "host/capture/capture_stream_output.h"
#include "host/capture/stream_configuration.h"
#include "host/shell/app_delegate.h"

namespace orvi::host {
namespace {

constexpr std::string_view START_FAILED_STATUS = "屏幕流启动失败";

// Asks a stream that is not kept to stop; it lives until its stop has completed.
void stop_stream(const std::shared_ptr<CaptureStream>& stream) {
  if (!stream) return;
  stream->stopCapture([keep = stream](std::optional<std::string>) {});
}

}  // namespace

void AppDelegate::handleCaptureBridge(std::string_view payload) {
  if (!json_nesting_within(payload)) return;
  const nlohmann::json parsed = nlohmann::json::parse(payload, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return;
  const auto found = parsed.find("action");
  const std::string action =
      found != parsed.end() && found->is_string() ? found->get<std::string>() : std::string();
  if (action == "start") {
    startCaptureBridge();
  } else if (action == "stop") {
    stopCaptureBridge();
  }
}

void AppDelegate::startCaptureBridge() {
  captureQueue.async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->captureActive()) return;
    const std::uint64_t generation = ++self->captureGeneration_;
    {
      std::lock_guard lock(self->frameWriteLock);
      self->liveCaptureGeneration_ = generation;
    }
    self->startScreenCaptureStream(generation);
  });
}

void AppDelegate::stopCaptureBridge() {
  stop_capture(std::nullopt);
}

void AppDelegate::captureStreamDidStop(std::uint64_t generation) {
  stop_capture(generation);
}

void AppDelegate::stop_capture(std::optional<std::uint64_t> only) {
  captureQueue.async([weak = weak_from_this(), only] {
    auto self = weak.lock();
    if (!self) return;
    // The notice of a stream that was already replaced or stopped.
    if (only && *only != self->captureGeneration_) return;
    ++self->captureGeneration_;
    {
      std::lock_guard lock(self->frameWriteLock);
      self->liveCaptureGeneration_ = 0;
    }
    stop_stream(std::exchange(self->captureStream, nullptr));
  });
}

void AppDelegate::capture_start_failed(std::uint64_t generation, bool show_status) {
  captureQueue.async([weak = weak_from_this(), generation, show_status] {
    auto self = weak.lock();
    // A start that was stopped or replaced meanwhile fails unseen.
    if (!self || self->liveCaptureGeneration_ != generation) return;
    {
      std::lock_guard lock(self->frameWriteLock);
      self->liveCaptureGeneration_ = 0;
    }
    if (!show_status) return;
    self->scheduler_.post([weak] {
      if (auto self = weak.lock()) self->statusLabel.set_text(std::string(START_FAILED_STATUS));
    });
  });
}

void AppDelegate::startScreenCaptureStream(std::uint64_t generation) {
  // Asking for the permission is the permission buttons' business, never this one's.
  const std::shared_ptr<CaptureService> service = settings_.capture_service;
  if (!service || !permissions_.screen_trusted()) {
    capture_start_failed(generation, false);
    return;
  }
  service->getShareableDisplays([weak = weak_from_this(), service, generation](
                                    std::optional<std::vector<DisplayInfo>> displays, std::string) {
    auto self = weak.lock();
    if (!self) return;
    const std::optional<DisplayInfo> display =
        displays ? choose_display(*displays, service->mainDisplayID()) : std::nullopt;
    if (!display) {
      // No content, or "no display available".
      self->capture_start_failed(generation, true);
      return;
    }
    auto output =
        std::make_shared<CaptureStreamOutput>(weak, display->width, display->height, generation);
    const StreamConfiguration configuration =
        stream_configuration(output->inputWidth, output->inputHeight,
                             service->hasPreservesAspectRatio(), self->captureLimits);
    std::shared_ptr<CaptureStream> stream = service->makeStream(*display, configuration, output);
    const bool added = stream && !stream->addStreamOutput([weak](std::function<void()> block) {
      auto self = weak.lock();
      return self && self->streamOutputQueue.async(std::move(block));
    });
    if (!added) {
      self->capture_start_failed(generation, true);
      return;
    }
    stream->startCapture([weak, generation, stream](std::optional<std::string> error) mutable {
      auto self = weak.lock();
      if (!self) {
        if (!error) stop_stream(stream);
        return;
      }
      if (error) {
        self->capture_start_failed(generation, true);
        return;
      }
      self->captureQueue.async([weak, generation, stream = std::move(stream)] {
        auto self = weak.lock();
        if (!self || self->liveCaptureGeneration_ != generation) {
          // Stopped while it started, or replaced: it never becomes the current stream.
          stop_stream(stream);
          return;
        }
        stop_stream(std::exchange(self->captureStream, stream));
      });
    });
  });
}

void AppDelegate::handleStreamSampleBuffer(const std::shared_ptr<ScreenSample>& sample,
                                           int inputWidth, int inputHeight,
                                           std::uint64_t generation) {
  if (liveCaptureGeneration_ != generation) return;
  {
    std::lock_guard lock(frameWriteLock);
    if (frameWritePending) return;
  }
  if (!sample || !sample->valid()) return;
  if (!frame_status_passes(sample->status())) return;
  const std::optional<ImageView> pixels = sample->pixels();
  if (!pixels) return;
  encodeAndSendCaptureFrame(*pixels, inputWidth, inputHeight, generation);
}

void AppDelegate::encodeAndSendCaptureFrame(const ImageView& image, int inputWidth, int inputHeight,
                                            std::uint64_t generation) {
  std::optional<CaptureFrame> frame =
      frameConverter_->convert(image, inputWidth, inputHeight, unix_time_ms_now());
  if (!frame) return;
  writeCaptureFrameInput(std::move(frame->line), std::move(frame->jpeg), generation);
}

void AppDelegate::writeCaptureFrameInput(std::string line, std::string jpeg,
                                         std::uint64_t generation) {
  {
    std::lock_guard lock(frameWriteLock);
    if (frameWritePending || liveCaptureGeneration_ != generation) return;
    frameWritePending = true;
  }
  const bool queued = agentInputQueue.async(
      [weak = weak_from_this(), generation, line = std::move(line), jpeg = std::move(jpeg)] {
        auto self = weak.lock();
        if (!self) return;
        // The line and its bytes go in this one block: no other write comes between them.
        if (self->liveCaptureGeneration_ == generation &&
            self->write_agent_input_parts({line, jpeg}) == AgentWrite::failed) {
          self->stopCaptureBridge();
        }
        std::lock_guard lock(self->frameWriteLock);
        self->frameWritePending = false;
      });
  if (!queued) {
    std::lock_guard lock(frameWriteLock);
    frameWritePending = false;
  }
}

}  // namespace orvi::host
