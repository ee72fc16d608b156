/*
 * Builds the video half of a session's GStreamer pipeline and then feeds it frames.
 * add_rtc_video_branch adds appsrc, videoconvert, an H264 or VP8 encoder chain, a payloader and a
 * final RTP caps filter to the caller's bin, and links them in that order. When it is given an
 * extension id, it attaches a header extension that writes zero playout delay into each packet.
 * RtcFrameFeeder pushes AVFrames into that appsrc. It sets caps again only when the size or format
 * changes, and it wraps the frame's memory in a GstBuffer whose release frees the frame.
 */
#include "agent/rtc/rtc_video_branch.h"

#include <gst/app/gstappsrc.h>
#include <gst/rtp/gstrtphdrext.h>
#include <gst/video/video.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvi {
namespace {

// The bin takes the new element. A missing factory throws with its name, and any elements added
// before it stay in the bin.
GstElement* make(GstElement* bin, const char* factory) {
  GstElement* element = gst_element_factory_make(factory, nullptr);
  if (!element) throw std::runtime_error(std::string("GStreamer element missing: ") + factory);
  gst_bin_add(GST_BIN(bin), element);
  return element;
}

// The filter holds its own reference to the caps, so the reference made here is dropped once they
// are set.
void set_caps(GstElement* filter, const std::string& text) {
  GstCaps* caps = gst_caps_from_string(text.c_str());
  g_object_set(filter, "caps", caps, nullptr);
  gst_caps_unref(caps);
}

// Chromium's playout-delay header extension, always with both limits at 0: a screen is
// controlled by looking at it, so the receiver shows each frame as soon as it is decoded
// instead of holding it for a render delay of its own and smoothing the rate.
struct OrviPlayoutDelayExt {
  GstRTPHeaderExtension parent;
};
struct OrviPlayoutDelayExtClass {
  GstRTPHeaderExtensionClass parent_class;
};

// Registers the type and expects the _init and _class_init functions below, named from the second
// argument.
G_DEFINE_TYPE(OrviPlayoutDelayExt, orvi_playout_delay_ext, GST_TYPE_RTP_HEADER_EXTENSION)

void orvi_playout_delay_ext_init(OrviPlayoutDelayExt*) {}

void orvi_playout_delay_ext_class_init(OrviPlayoutDelayExtClass* klass) {
  auto* ext = GST_RTP_HEADER_EXTENSION_CLASS(klass);
  // The extension can be written in the one-byte or the two-byte header form.
  ext->get_supported_flags = [](GstRTPHeaderExtension*) {
    return GstRTPHeaderExtensionFlags(GST_RTP_HEADER_EXTENSION_ONE_BYTE |
                                      GST_RTP_HEADER_EXTENSION_TWO_BYTE);
  };
  ext->get_max_size = [](GstRTPHeaderExtension*, const GstBuffer*) -> gsize { return 3; };
  // 12 bits of minimum and 12 of maximum delay, in 10 ms: all zero.
  ext->write = [](GstRTPHeaderExtension*, const GstBuffer*, GstRTPHeaderExtensionFlags, GstBuffer*,
                  guint8* data, gsize size) -> gssize {
    // With fewer than three bytes of room it returns -1, which reports failure.
    if (size < 3) return -1;
    data[0] = data[1] = data[2] = 0;
    return 3;
  };
  // Received values are ignored; reading always succeeds.
  ext->read = [](GstRTPHeaderExtension*, GstRTPHeaderExtensionFlags, const guint8*, gsize,
                 GstBuffer*) -> gboolean { return TRUE; };
  gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "Playout delay",
                                        GST_RTP_HDREXT_ELEMENT_CLASS,
                                        "Asks the receiver for no playout delay", "ORVI");
  // This URI is what the offer's extmap names, so the id set below applies to this extension.
  gst_rtp_header_extension_class_set_uri(ext, RTC_PLAYOUT_DELAY_URI);
}

}  // namespace

RtcVideoBranch add_rtc_video_branch(GstElement* bin, const RtcVideoCodec& codec, int fps,
                                    int playout_delay_id) {
  RtcVideoBranch branch;
  // Every codec name other than "H264" takes the VP8 path.
  const bool h264 = codec.name == "H264";
  branch.appsrc = make(bin, "appsrc");
  // The frames carry their own timestamps, so do-timestamp stays off. At most two buffers wait,
  // and a push never blocks the feeding thread.
  g_object_set(branch.appsrc, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE,
               "max-buffers", guint64(2), "block", FALSE, nullptr);
  // A slow encoder loses the oldest frame, never the newest.
  gst_util_set_object_arg(G_OBJECT(branch.appsrc), "leaky-type", "downstream");
  branch.convert = make(bin, "videoconvert");
  std::vector<GstElement*> chain{branch.appsrc, branch.convert};
  if (h264) {
    GstElement* raw = make(bin, "capsfilter");
    set_caps(raw, "video/x-raw,format=I420");
    branch.encoder = make(bin, "x264enc");
    gst_util_set_object_arg(G_OBJECT(branch.encoder), "tune", "zerolatency");
    gst_util_set_object_arg(G_OBJECT(branch.encoder), "speed-preset", "ultrafast");
    // Both encoders aim at 2 Mbit/s, since x264enc counts kbit/s and vp8enc counts bit/s. A key
    // frame comes at least every fps*4 frames; at 30 fps that is one every 120 frames, or 4
    // seconds.
    g_object_set(branch.encoder, "bitrate", guint(2000), "key-int-max", guint(fps * 4), nullptr);
    GstElement* profile = make(bin, "capsfilter");
    set_caps(profile, "video/x-h264,profile=constrained-baseline");
    branch.payloader = make(bin, "rtph264pay");
    // config-interval -1 resends SPS and PPS with every key frame, so a receiver that joins late
    // can decode.
    g_object_set(branch.payloader, "pt", guint(codec.payload_type), "config-interval", -1, nullptr);
    gst_util_set_object_arg(G_OBJECT(branch.payloader), "aggregate-mode", "zero-latency");
    chain.insert(chain.end(), {raw, branch.encoder, profile, branch.payloader});
  } else {
    branch.encoder = make(bin, "vp8enc");
    // deadline 1 selects realtime encoding, and lag-in-frames 0 stops the encoder holding frames
    // back for lookahead.
    g_object_set(branch.encoder, "deadline", gint64(1), "cpu-used", 8, "lag-in-frames", 0,
                 "target-bitrate", 2000000, "keyframe-max-dist", fps * 4, nullptr);
    gst_util_set_object_arg(G_OBJECT(branch.encoder), "end-usage", "cbr");
    gst_util_set_object_arg(G_OBJECT(branch.encoder), "error-resilient", "default");
    branch.payloader = make(bin, "rtpvp8pay");
    g_object_set(branch.payloader, "pt", guint(codec.payload_type), nullptr);
    chain.insert(chain.end(), {branch.encoder, branch.payloader});
  }
  // For example, codec VP8 with payload 96 gives
  // "application/x-rtp,media=video,clock-rate=90000,encoding-name=VP8,payload=96".
  std::string rtp_caps =
      "application/x-rtp,media=video,clock-rate=90000,encoding-name=" + codec.name +
      ",payload=" + std::to_string(codec.payload_type);
  // An id of 0 or below adds no extension and no extmap field.
  if (playout_delay_id > 0) {
    auto* ext = static_cast<GstRTPHeaderExtension*>(
        g_object_new(orvi_playout_delay_ext_get_type(), nullptr));
    gst_rtp_header_extension_set_id(ext, playout_delay_id);
    g_signal_emit_by_name(branch.payloader, "add-extension", ext);
    gst_object_unref(ext);
    // With id 3 this appends ",extmap-3=(string)" followed by the URI.
    rtp_caps += ",extmap-" + std::to_string(playout_delay_id) + "=(string)" + RTC_PLAYOUT_DELAY_URI;
  }
  branch.last = make(bin, "capsfilter");
  set_caps(branch.last, rtp_caps);
  chain.push_back(branch.last);
  // Links each element to the next one. A failed link throws and leaves every element in the bin.
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    if (!gst_element_link(chain[i], chain[i + 1])) {
      throw std::runtime_error("the video branch could not be linked");
    }
  }
  // The returned pointers are borrowed; the bin owns the elements.
  return branch;
}

RtcFrameFeeder::RtcFrameFeeder(GstElement* appsrc, int fps, std::int64_t frame_duration)
    : appsrc_(appsrc), fps_(fps), frame_duration_(frame_duration) {}

void RtcFrameFeeder::push(AVFramePtr frame) {
  // Every pixel format other than YUV420P is described to GStreamer as packed RGB with one plane.
  const GstVideoFormat format =
      frame->format == AV_PIX_FMT_YUV420P ? GST_VIDEO_FORMAT_I420 : GST_VIDEO_FORMAT_RGB;
  // The first frame always sets caps, because format_ starts at -1.
  if (frame->width != width_ || frame->height != height_ || frame->format != format_) {
    width_ = frame->width;
    height_ = frame->height;
    format_ = frame->format;
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING,
                                        gst_video_format_to_string(format), "width", G_TYPE_INT,
                                        width_, "height", G_TYPE_INT, height_, "framerate",
                                        GST_TYPE_FRACTION, fps_, 1, nullptr);
    // Said, so that H264 signals the matrix the pixels were made with (GStreamer would guess
    // BT.709 for HD sizes).
    if (format == GST_VIDEO_FORMAT_I420) {
      gst_caps_set_simple(caps, "colorimetry", G_TYPE_STRING, "bt601", nullptr);
    }
    gst_app_src_set_caps(GST_APP_SRC(appsrc_), caps);
    gst_caps_unref(caps);
  }
  // The planes lie in one block from data[0] on (av_frame_get_buffer lays them out so).
  gsize offsets[GST_VIDEO_MAX_PLANES] = {0};
  gint strides[GST_VIDEO_MAX_PLANES] = {0};
  const int planes = format == GST_VIDEO_FORMAT_I420 ? 3 : 1;
  gsize size = 0;
  for (int p = 0; p < planes; ++p) {
    // A plane that lies before data[0] throws while `frame` still owns the frame, so the frame is
    // freed.
    if (frame->data[p] < frame->data[0]) throw std::runtime_error("a frame's planes apart");
    // Chroma rows round up: a height of 1081 gives 541 chroma rows.
    const int rows = p == 0 ? height_ : (height_ + 1) / 2;
    offsets[p] = static_cast<gsize>(frame->data[p] - frame->data[0]);
    strides[p] = frame->linesize[p];
    // The buffer's size is the furthest plane end, so padding in the last plane is covered.
    size = std::max(size, offsets[p] + static_cast<gsize>(frame->linesize[p]) * rows);
  }
  const std::int64_t pts90k = frame->pts;
  // From here the buffer owns the frame, and its destroy callback frees it. The pts was read above
  // because `frame` no longer holds the frame after this line.
  AVFrame* owned = frame.release();
  GstBuffer* buffer =
      gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, owned->data[0], size, 0, size, owned,
                                  [](gpointer f) { AVFrameFree{}(static_cast<AVFrame*>(f)); });
  // pts and frame_duration_ count RTC_CLOCK_RATE ticks and are scaled to nanoseconds; a pts of
  // RTC_CLOCK_RATE ticks becomes one second.
  GST_BUFFER_PTS(buffer) = gst_util_uint64_scale(pts90k, GST_SECOND, RTC_CLOCK_RATE);
  GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale(frame_duration_, GST_SECOND, RTC_CLOCK_RATE);
  // The video meta gives downstream the frame's real offsets and strides, which can differ from
  // GStreamer's default layout for this size.
  gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, format, width_, height_, planes,
                                 offsets, strides);
  // appsrc takes the buffer. When two buffers are already waiting, the leaky queue drops the
  // oldest one.
  gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buffer);
}

}  // namespace orvi
