// webrtcbin's ICE agent: quieted before a closing session's pipeline goes, and no UPnP.

#include "agent/rtc/rtc_ice_agent.h"

#include <gtest/gtest.h>

#include <atomic>

namespace orvi {
namespace {

TEST(RtcIceAgent, NoHandlerOnTheAgentRunsOnceQuieted) {
  ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr));
  GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
  ASSERT_NE(webrtc, nullptr);
  gst_object_ref_sink(webrtc);
  GObject* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  ASSERT_NE(ice, nullptr);
  GObject* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  ASSERT_NE(agent, nullptr);

  // Handlers of the kind webrtcbin's ICE stream and transports hold, one of them on a signal
  // every GObject has.
  std::atomic<int> calls{0};
  g_signal_connect(agent, "candidate-gathering-done",
                   G_CALLBACK(+[](GObject*, guint, gpointer count) {
                     ++*static_cast<std::atomic<int>*>(count);
                   }),
                   &calls);
  g_signal_connect(agent, "notify", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer count) {
                     ++*static_cast<std::atomic<int>*>(count);
                   }),
                   &calls);
  g_signal_emit_by_name(agent, "candidate-gathering-done", 1u);
  g_object_notify(agent, "stun-server");
  ASSERT_EQ(calls, 2);

  quiet_ice_agent(GST_ELEMENT(webrtc));
  g_signal_emit_by_name(agent, "candidate-gathering-done", 1u);
  g_object_notify(agent, "stun-server");
  EXPECT_EQ(calls, 2);

  g_object_unref(agent);
  g_object_unref(ice);
  gst_object_unref(webrtc);
}

// The property sits two objects deep (webrtcbin's ICE, then libnice's agent): if either name
// moved, turning UPnP off would silently do nothing.
TEST(RtcIceAgent, UpnpIsOffBeforeAnyCandidateIsGathered) {
  ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr));
  GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
  ASSERT_NE(webrtc, nullptr);
  gst_object_ref_sink(webrtc);
  GObject* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  ASSERT_NE(ice, nullptr);
  GObject* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  ASSERT_NE(agent, nullptr);
  gboolean upnp = FALSE;
  g_object_get(agent, "upnp", &upnp, nullptr);
  ASSERT_TRUE(upnp) << "libnice's default changed; this test no longer shows anything";

  disable_ice_upnp(webrtc);
  g_object_get(agent, "upnp", &upnp, nullptr);
  EXPECT_FALSE(upnp);

  g_object_unref(agent);
  g_object_unref(ice);
  gst_object_unref(webrtc);
}

}  // namespace
}  // namespace orvi
