// ScreenCaptureKit behind the host's capture-service interface, built on Apple only. Everything
// it decides (the display, the configuration, what becomes of a sample) is decided in portable
// code; this file copies the configuration into the system's objects and hands each sample over
// as BGRA with its stride, size, frame status and time.

#import <CoreGraphics/CoreGraphics.h>
#import <CoreMedia/CoreMedia.h>
#import <CoreVideo/CoreVideo.h>
#import <Foundation/Foundation.h>
#import <ScreenCaptureKit/ScreenCaptureKit.h>

#include <utility>

#include "host/platform/capture_stream.h"

using orvi::ImageView;
using namespace orvi::host;

namespace {

std::string text_of(NSError* error) {
  return error ? std::string(error.localizedDescription.UTF8String ?: "") : std::string();
}

class MacSample final : public ScreenSample {
 public:
  explicit MacSample(CMSampleBufferRef sample) : sample_((CMSampleBufferRef)CFRetain(sample)) {}
  ~MacSample() override {
    if (locked_) CVPixelBufferUnlockBaseAddress(locked_, kCVPixelBufferLock_ReadOnly);
    CFRelease(sample_);
  }

  bool valid() const override { return CMSampleBufferIsValid(sample_); }

  std::optional<std::int64_t> status() const override {
    CFArrayRef attachments = CMSampleBufferGetSampleAttachmentsArray(sample_, false);
    if (!attachments || CFArrayGetCount(attachments) < 1) return std::nullopt;
    NSDictionary* first = (__bridge NSDictionary*)CFArrayGetValueAtIndex(attachments, 0);
    id value = first[SCStreamFrameInfoStatus];
    if (![value isKindOfClass:[NSNumber class]]) return std::nullopt;
    return [(NSNumber*)value longLongValue];
  }

  double presentationTime() const override {
    return CMTimeGetSeconds(CMSampleBufferGetPresentationTimeStamp(sample_));
  }

  std::optional<ImageView> pixels() override {
    CVImageBufferRef image = CMSampleBufferGetImageBuffer(sample_);
    if (!image || CFGetTypeID(image) != CVPixelBufferGetTypeID()) return std::nullopt;
    if (CVPixelBufferGetPixelFormatType(image) != kCVPixelFormatType_32BGRA) return std::nullopt;
    if (!locked_) {
      if (CVPixelBufferLockBaseAddress(image, kCVPixelBufferLock_ReadOnly) != kCVReturnSuccess) {
        return std::nullopt;
      }
      locked_ = image;
    }
    return ImageView{static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(image)),
                     static_cast<int>(CVPixelBufferGetWidth(image)),
                     static_cast<int>(CVPixelBufferGetHeight(image)),
                     static_cast<int>(CVPixelBufferGetBytesPerRow(image))};
  }

 private:
  CMSampleBufferRef sample_;
  CVPixelBufferRef locked_ = nullptr;
};

}  // namespace

// The stream's output and delegate: forwards to the portable output, samples through the
// host's own sample queue so that they are handled where the host handles every sample.
@interface OrviStreamRelay : NSObject <SCStreamOutput, SCStreamDelegate>
- (instancetype)initWithOutput:(std::shared_ptr<StreamOutput>)output;
@property(nonatomic) SampleQueue queue;
@end

@implementation OrviStreamRelay {
  std::shared_ptr<StreamOutput> _output;
}

- (instancetype)initWithOutput:(std::shared_ptr<StreamOutput>)output {
  if ((self = [super init])) _output = std::move(output);
  return self;
}

- (void)stream:(SCStream*)stream
    didOutputSampleBuffer:(CMSampleBufferRef)sampleBuffer
                   ofType:(SCStreamOutputType)type {
  if (type != SCStreamOutputTypeScreen || !self.queue) return;
  auto sample = std::make_shared<MacSample>(sampleBuffer);
  self.queue([output = _output, sample = std::move(sample)]() mutable {
    output->didOutputSampleBuffer(std::move(sample), SampleType::screen);
  });
}

- (void)stream:(SCStream*)stream didStopWithError:(NSError*)error {
  _output->didStopWithError(text_of(error));
}
@end

namespace {

class MacCaptureStream final : public CaptureStream {
 public:
  MacCaptureStream(SCStream* stream, OrviStreamRelay* relay, dispatch_queue_t handler_queue)
      : stream_(stream), relay_(relay), handler_queue_(handler_queue) {}

  std::optional<std::string> addStreamOutput(SampleQueue queue) override {
    relay_.queue = std::move(queue);
    NSError* error = nil;
    if (![stream_ addStreamOutput:relay_
                             type:SCStreamOutputTypeScreen
               sampleHandlerQueue:handler_queue_
                            error:&error]) {
      return text_of(error);
    }
    return std::nullopt;
  }

  void startCapture(Completion done) override {
    [stream_ startCaptureWithCompletionHandler:^(NSError* error) {
      done(error ? std::optional<std::string>(text_of(error)) : std::nullopt);
    }];
  }

  void stopCapture(Completion done) override {
    [stream_ stopCaptureWithCompletionHandler:^(NSError* error) {
      done(error ? std::optional<std::string>(text_of(error)) : std::nullopt);
    }];
  }

 private:
  SCStream* stream_;
  OrviStreamRelay* relay_;
  dispatch_queue_t handler_queue_;
};

class MacCaptureService final : public CaptureService {
 public:
  MacCaptureService()
      : handler_queue_(dispatch_queue_create("orvi.screen-samples", DISPATCH_QUEUE_SERIAL)) {}

  void getShareableDisplays(DisplaysDone done) override {
    [SCShareableContent getShareableContentWithCompletionHandler:^(SCShareableContent* content,
                                                                   NSError* error) {
      if (error || !content) {
        done(std::nullopt, error ? text_of(error) : "no shareable content");
        return;
      }
      std::vector<DisplayInfo> displays;
      NSMutableDictionary<NSNumber*, SCDisplay*>* known = [NSMutableDictionary dictionary];
      for (SCDisplay* display in content.displays) {
        displays.push_back({display.displayID, static_cast<int>(display.width),
                            static_cast<int>(display.height)});
        known[@(display.displayID)] = display;
      }
      @synchronized(lock_) {
        displays_ = known;
      }
      done(std::move(displays), {});
    }];
  }

  std::uint32_t mainDisplayID() override { return CGMainDisplayID(); }

  bool hasPreservesAspectRatio() override {
    if (@available(macOS 14.0, *)) return true;
    return false;
  }

  std::shared_ptr<CaptureStream> makeStream(const DisplayInfo& info,
                                            const StreamConfiguration& c,
                                            std::shared_ptr<StreamOutput> output) override {
    SCDisplay* display = nil;
    @synchronized(lock_) {
      display = displays_[@(info.displayID)];
    }
    if (!display) return nullptr;
    SCStreamConfiguration* configuration = [[SCStreamConfiguration alloc] init];
    configuration.width = static_cast<size_t>(c.width);
    configuration.height = static_cast<size_t>(c.height);
    configuration.minimumFrameInterval =
        CMTimeMake(c.minimumFrameIntervalValue, c.minimumFrameIntervalTimescale);
    configuration.queueDepth = c.queueDepth;
    configuration.pixelFormat = c.pixelFormat;
    configuration.scalesToFit = c.scalesToFit;
    configuration.showsCursor = c.showsCursor;
    if (@available(macOS 14.0, *)) {
      if (c.preservesAspectRatio) configuration.preservesAspectRatio = *c.preservesAspectRatio;
    }
    SCContentFilter* filter = [[SCContentFilter alloc] initWithDisplay:display
                                                      excludingWindows:@[]];
    OrviStreamRelay* relay = [[OrviStreamRelay alloc] initWithOutput:std::move(output)];
    SCStream* stream = [[SCStream alloc] initWithFilter:filter
                                          configuration:configuration
                                               delegate:relay];
    return std::make_shared<MacCaptureStream>(stream, relay, handler_queue_);
  }

 private:
  dispatch_queue_t handler_queue_;
  NSObject* lock_ = [[NSObject alloc] init];
  NSDictionary<NSNumber*, SCDisplay*>* displays_ = @{};
};

}  // namespace

namespace orvi::host {

std::shared_ptr<CaptureService> make_capture_service() {
  return std::make_shared<MacCaptureService>();
}

}  // namespace orvi::host
