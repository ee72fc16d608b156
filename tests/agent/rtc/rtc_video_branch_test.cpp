// The video branch's RTP as webrtcbin gets it.

#include "agent/rtc/rtc_video_branch.h"

#include <gst/app/gstappsink.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <cstring>
#include <vector>

namespace orvi {
namespace {

// Builds a YUV420P frame with every plane at 128, so luma is mid-grey and chroma neutral. The
// chroma planes are half the height, so for 64x64 the fill covers linesize[0]*64 bytes of Y and
// linesize[p]*32 bytes each of U and V. It throws bad_alloc when the buffer cannot be allocated.
AVFramePtr grey_frame(int width, int height) {
  AVFramePtr frame(av_frame_alloc());
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = width;
  frame->height = height;
  if (av_frame_get_buffer(frame.get(), 0) < 0) throw std::bad_alloc();
  for (int p = 0; p < 3; ++p) {
    std::memset(frame->data[p], 128, frame->linesize[p] * (p == 0 ? height : height / 2));
  }
  frame->pts = 0;
  return frame;
}

// With the offer's id for the playout-delay extension every packet carries it with both
// limits 0, and the RTP caps name it for the answer; without one, packets carry none.
TEST(RtcVideoBranch, PacketsAskForNoPlayoutDelayWhenOffered) {
  ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr));
  // Each codec runs twice: with extension id 5, as if the offer named it, and with 0, as if it did
  // not.
  for (const auto& codec : {RtcVideoCodec{"VP8", 96}, RtcVideoCodec{"H264", 102}}) {
    for (const int id : {5, 0}) {
      SCOPED_TRACE(codec.name + " id " + std::to_string(id));
      GstElement* pipeline = gst_pipeline_new(nullptr);
      const RtcVideoBranch branch = add_rtc_video_branch(pipeline, codec, 30, id);
      GstElement* sink = gst_element_factory_make("appsink", nullptr);
      ASSERT_NE(sink, nullptr);
      gst_bin_add(GST_BIN(pipeline), sink);
      ASSERT_TRUE(gst_element_link(branch.last, sink));
      ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
      // A single frame pushed through the branch's appsrc is all the test needs to get a packet at
      // the sink.
      RtcFrameFeeder(branch.appsrc, 30, 3000).push(grey_frame(64, 64));

      // Waits up to 20 seconds for the first RTP packet; a null sample means the branch produced
      // nothing.
      GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 20 * GST_SECOND);
      ASSERT_NE(sample, nullptr);
      GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
      ASSERT_TRUE(gst_rtp_buffer_map(gst_sample_get_buffer(sample), GST_MAP_READ, &rtp));
      gpointer data = nullptr;
      guint size = 0;
      // Looks for the first one-byte header extension with id 5 in the packet.
      const bool found = gst_rtp_buffer_get_extension_onebyte_header(&rtp, 5, 0, &data, &size);
      EXPECT_EQ(found, id == 5);
      if (found) {
        // Three zero bytes: both the minimum and the maximum delay are 0.
        ASSERT_EQ(size, 3u);
        const auto* bytes = static_cast<const guint8*>(data);
        EXPECT_EQ(bytes[0] | bytes[1] | bytes[2], 0);
      }
      gst_rtp_buffer_unmap(&rtp);
      const GstStructure* caps = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
      const gchar* extmap = gst_structure_get_string(caps, "extmap-5");
      // The caps field extmap-5 carries the playout-delay URI only when id 5 was given, and is
      // absent otherwise.
      EXPECT_EQ(extmap ? std::string(extmap) : "", id == 5 ? RTC_PLAYOUT_DELAY_URI : "");
      gst_sample_unref(sample);
      // The pipeline is set to NULL before its last reference is dropped.
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(pipeline);
    }
  }
}

}  // namespace
}  // namespace orvi
