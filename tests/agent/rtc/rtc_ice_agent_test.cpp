// webrtcbin's ICE agent: quieted before a closing session's pipeline goes, and no UPnP.

#include "agent/rtc/rtc_ice_agent.h"

#include <gtest/gtest.h>

#include <atomic>

namespace orvi {
namespace {

// A new webrtcbin and the libnice agent inside it (webrtcbin's ICE, then its agent).
class RtcIceAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr));
    webrtc = gst_element_factory_make("webrtcbin", nullptr);
    ASSERT_NE(webrtc, nullptr);
    gst_object_ref_sink(webrtc);
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    ASSERT_NE(ice, nullptr);
    g_object_get(ice, "agent", &agent, nullptr);
    ASSERT_NE(agent, nullptr);
  }
  void TearDown() override {
    if (agent) g_object_unref(agent);
    if (ice) g_object_unref(ice);
    if (webrtc) gst_object_unref(webrtc);
  }

  GstElement* webrtc = nullptr;
  GObject* ice = nullptr;
  GObject* agent = nullptr;
};

TEST_F(RtcIceAgent, NoHandlerOnTheAgentRunsOnceQuieted) {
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
}

// The property sits two objects deep: if either name moved, turning UPnP off would silently do
// nothing.
TEST_F(RtcIceAgent, UpnpIsOffBeforeAnyCandidateIsGathered) {
  gboolean upnp = FALSE;
  g_object_get(agent, "upnp", &upnp, nullptr);
  ASSERT_TRUE(upnp) << "libnice's default changed; this test no longer shows anything";

  disable_ice_upnp(webrtc);
  g_object_get(agent, "upnp", &upnp, nullptr);
  EXPECT_FALSE(upnp);
}

}  // namespace
}  // namespace orvi
