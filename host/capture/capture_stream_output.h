#pragma once
// The output and delegate of one capture stream: it hands the stream's screen samples to the
// app delegate with the display's size, and tells it when the system stopped the stream. It
// belongs to one start of the capture bridge (its generation), so that the samples and the stop
// notice of a stream that has been replaced or stopped are told apart from the current one's.

#include <cstdint>
#include <memory>

#include "host/platform/capture_stream.h"

namespace orvi::host {

class AppDelegate;

class CaptureStreamOutput final : public StreamOutput {
 public:
  // The sizes are kept at least 1.
  CaptureStreamOutput(std::weak_ptr<AppDelegate> owner, int inputWidth, int inputHeight,
                      std::uint64_t generation);

  void didOutputSampleBuffer(std::shared_ptr<ScreenSample> sample, SampleType type) override;
  void didStopWithError(const std::string& error) override;

  const std::weak_ptr<AppDelegate> owner;
  const int inputWidth;
  const int inputHeight;
  const std::uint64_t generation;
};

}  // namespace orvi::host
