#include "host/capture/capture_stream_output.h"

#include <algorithm>

#include "host/shell/app_delegate.h"

namespace orvi::host {

CaptureStreamOutput::CaptureStreamOutput(std::weak_ptr<AppDelegate> owner, int inputWidth,
                                         int inputHeight, std::uint64_t generation)
    : owner(std::move(owner)),
      inputWidth(std::max(inputWidth, 1)),
      inputHeight(std::max(inputHeight, 1)),
      generation(generation) {}

void CaptureStreamOutput::didOutputSampleBuffer(std::shared_ptr<ScreenSample> sample,
                                                SampleType type) {
  if (type != SampleType::screen) return;
  if (auto delegate = owner.lock()) {
    delegate->handleStreamSampleBuffer(sample, inputWidth, inputHeight, generation);
  }
}

void CaptureStreamOutput::didStopWithError(const std::string&) {
  if (auto delegate = owner.lock()) delegate->captureStreamDidStop(generation);
}

}  // namespace orvi::host
