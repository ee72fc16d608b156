// A WebRTC session's peer connection on GStreamer: webrtcbin answering a controller's offer
// with one send-only video track fed from the screen, and the controller's "control" channel.
//
// webrtcbin calls back on threads of its own (signals, promises, the ICE agent, SCTP). Those
// callbacks only post to the WebRTC loop, holding the peer weakly; all the work, and every
// call into the engine but the control channel's messages, happens there.

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "agent/rtc/desktop_video_track.h"
#include "agent/rtc/rtc_ice_agent.h"
#include "agent/rtc/rtc_sdp.h"
#include "agent/rtc/rtc_stack.h"
#include "agent/rtc/rtc_video_branch.h"
#include "common/latency_trace.h"

namespace orvi {
namespace {

class GstRtcPeer;
using WeakPeer = std::weak_ptr<GstRtcPeer>;

void delete_weak(gpointer data) {
  delete static_cast<WeakPeer*>(data);
}

WeakPeer* new_weak(const std::shared_ptr<GstRtcPeer>& peer) {
  return new WeakPeer(peer);
}

std::string escape(const std::string& text) {
  gchar* escaped = g_uri_escape_string(text.c_str(), nullptr, FALSE);
  std::string result = escaped;
  g_free(escaped);
  return result;
}

// "stun:host:port" → "stun://host:port"; "turn:host:port?transport=udp" with a user and a
// credential → "turn://USER:PASS@host:port?transport=udp" (both URI-escaped), as webrtcbin
// takes them. Only the first STUN server counts: webrtcbin has room for one.
struct IceSettings {
  std::string stun;
  std::vector<std::string> turn;
};

IceSettings ice_settings(const std::vector<RtcIceServer>& servers) {
  IceSettings settings;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      const auto colon = url.find(':');
      if (colon == std::string::npos) continue;
      const std::string scheme = url.substr(0, colon);
      std::string rest = url.substr(colon + 1);
      if (rest.rfind("//", 0) == 0) rest.erase(0, 2);
      if (scheme == "stun" || scheme == "stuns") {
        if (settings.stun.empty()) settings.stun = "stun://" + rest;
      } else if (scheme == "turn" || scheme == "turns") {
        if (!server.username || !server.credential) {
          throw std::runtime_error("a TURN server without a username and a credential");
        }
        // A user in the URI itself is replaced by the configured one.
        if (const auto at = rest.find('@'); at != std::string::npos) rest.erase(0, at + 1);
        settings.turn.push_back(scheme + "://" + escape(*server.username) + ":" +
                                escape(*server.credential) + "@" + rest);
      }
    }
  }
  return settings;
}

std::string promise_error(GstPromise* promise) {
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED)
    return "the WebRTC stack gave no answer";
  const GstStructure* reply = gst_promise_get_reply(promise);
  GError* error = nullptr;
  if (reply && gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr) && error) {
    std::string text = error->message;
    g_error_free(error);
    return text;
  }
  return "";
}

const GstStructure* field_structure(const GstStructure* stats, const char* id) {
  if (!id) return nullptr;
  const GValue* value = gst_structure_get_value(stats, id);
  return value && GST_VALUE_HOLDS_STRUCTURE(value) ? gst_value_get_structure(value) : nullptr;
}

// transport → selected-candidate-pair-id → local-candidate-id → candidate-type. Looked up by
// id only: 1.22 swaps the local and remote labels of the candidate entries.
std::string selected_candidate_type(const GstStructure* stats) {
  std::string found = "unknown";
  const int n = gst_structure_n_fields(stats);
  for (int i = 0; i < n; ++i) {
    const GstStructure* entry = field_structure(stats, gst_structure_nth_field_name(stats, i));
    if (!entry) continue;
    const gchar* pair_id = gst_structure_get_string(entry, "selected-candidate-pair-id");
    const GstStructure* pair = field_structure(stats, pair_id);
    if (!pair) continue;
    const GstStructure* local =
        field_structure(stats, gst_structure_get_string(pair, "local-candidate-id"));
    if (!local)
      local = field_structure(stats, gst_structure_get_string(pair, "remote-candidate-id"));
    if (!local) continue;
    const gchar* type = gst_structure_get_string(local, "candidate-type");
    if (type && *type) found = type;
    break;
  }
  return found;
}

class GstRtcPeer final : public RtcPeer, public std::enable_shared_from_this<GstRtcPeer> {
 public:
  GstRtcPeer(RtcLoop& loop, IceSettings ice, int fps, RtcGrab grab, RtcPeerEvents events)
      : loop_(loop),
        ice_(std::move(ice)),
        fps_(fps),
        grab_(std::move(grab)),
        events_(std::move(events)) {}

  ~GstRtcPeer() override { close(); }

  void close() override {
    if (closed_.exchange(true)) return;
    GstWebRTCDataChannel* channel = nullptr;
    {
      std::lock_guard lock(channel_lock_);
      std::swap(channel, channel_);
    }
    for (auto [object, handler] : handlers_) {
      g_signal_handler_disconnect(object, handler);
      gst_object_unref(object);
    }
    handlers_.clear();
    if (pipeline_) {
      quiet_ice_agent(webrtc_);
      // Joins the streaming threads; nothing of ours holds a lock they wait for.
      gst_element_set_state(pipeline_, GST_STATE_NULL);
      gst_object_unref(pipeline_);
      pipeline_ = nullptr;
    }
    if (channel) g_object_unref(channel);
    if (offer_) gst_sdp_message_free(offer_);
    offer_ = nullptr;
  }

  void answer(const std::string& offer_sdp,
              std::function<void(std::optional<std::string>, const std::string&)> done) override {
    if (pipeline_) throw std::runtime_error("the session has answered an offer already");
    const auto codec = choose_video_codec(offer_sdp);
    if (!codec) {
      throw std::runtime_error(
          "the offer has no video this agent can send (VP8, or H264 "
          "constrained baseline with packetization-mode 1)");
    }
    if (gst_sdp_message_new_from_text(offer_sdp.c_str(), &offer_) != GST_SDP_OK) {
      throw std::runtime_error("the offer is not valid SDP");
    }
    build_pipeline(*codec, offer_video_extension_id(offer_sdp, RTC_PLAYOUT_DELAY_URI).value_or(0));
    answer_done_ = std::move(done);

    GstSDPMessage* copy = nullptr;
    gst_sdp_message_copy(offer_, &copy);
    GstWebRTCSessionDescription* offer =
        gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, copy);
    GstPromise* promise = on_reply([](GstPromise* p) {
      return [error = promise_error(p)](GstRtcPeer& peer) { peer.remote_set(error); };
    });
    g_signal_emit_by_name(webrtc_, "set-remote-description", offer, promise);
    gst_webrtc_session_description_free(offer);
  }

  void add_ice_candidate(const std::optional<std::string>& sdp_mid, std::optional<int> mline,
                         const std::string& candidate) override {
    if (!remote_set_) {
      // Before the offer is set webrtcbin has no m-line to put it on.
      pending_.push_back({sdp_mid, mline, candidate});
      return;
    }
    guint index = mline.value_or(0);
    if (sdp_mid && offer_) {
      for (guint i = 0; i < gst_sdp_message_medias_len(offer_); ++i) {
        const gchar* mid =
            gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(offer_, i), "mid");
        if (mid && *sdp_mid == mid) {
          index = i;
          break;
        }
      }
    }
    const std::string text = "candidate:" + candidate;
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", index, text.c_str());
  }

  void ask_early_frame(double settle_s) override {
    loop_.post([weak = WeakPeer(shared_from_this()), settle_s] {
      auto p = weak.lock();
      if (!p || p->closed_ || !p->frames_started_) return;
      if (const auto wait = p->track_->ask_early_frame(settle_s)) p->schedule_frame(*wait);
    });
  }

  void send_control(const std::string& text) override {
    std::lock_guard lock(channel_lock_);
    if (closed_ || !channel_) return;
    gst_webrtc_data_channel_send_string(channel_, text.c_str());
  }

 private:
  struct PendingCandidate {
    std::optional<std::string> mid;
    std::optional<int> mline;
    std::string candidate;
  };

  // From any thread: runs `work` on the loop while the peer lives and is open.
  template <class Work>
  static void post_to(gpointer data, Work work) {
    auto peer = static_cast<WeakPeer*>(data)->lock();
    if (!peer || peer->closed_) return;
    peer->loop_.post([weak = WeakPeer(peer), work = std::move(work)] {
      if (auto p = weak.lock(); p && !p->closed_) work(*p);
    });
  }

  // A promise for a call into webrtcbin. `read` takes what it needs of the reply on the
  // stack's thread, without the peer, and returns the work to run on the loop with it; that
  // work holds whatever it took, so nothing is lost to a peer closed in between.
  template <class Read>
  GstPromise* on_reply(Read read) {
    struct Hook {
      WeakPeer peer;
      Read read;
    };
    return gst_promise_new_with_change_func(
        [](GstPromise* p, gpointer data) {
          auto* hook = static_cast<Hook*>(data);
          auto work = hook->read(p);
          gst_promise_unref(p);
          post_to(&hook->peer, std::move(work));
        },
        new Hook{shared_from_this(), std::move(read)},
        [](gpointer data) { delete static_cast<Hook*>(data); });
  }

  void connect(gpointer object, const char* signal, GCallback callback) {
    const gulong id = g_signal_connect_data(
        object, signal, callback, new_weak(shared_from_this()),
        [](gpointer data, GClosure*) { delete_weak(data); }, GConnectFlags(0));
    handlers_.emplace_back(static_cast<GObject*>(g_object_ref(object)), id);
  }

  GstElement* make(const char* factory) {
    GstElement* element = gst_element_factory_make(factory, nullptr);
    if (!element) throw std::runtime_error(std::string("GStreamer element missing: ") + factory);
    gst_bin_add(GST_BIN(pipeline_), element);
    return element;
  }

  void build_pipeline(const RtcVideoCodec& codec, int playout_delay_id) {
    pipeline_ = gst_pipeline_new(nullptr);
    gst_object_ref_sink(pipeline_);
    webrtc_ = make("webrtcbin");
    disable_ice_upnp(webrtc_);
    gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
    if (!ice_.stun.empty()) g_object_set(webrtc_, "stun-server", ice_.stun.c_str(), nullptr);
    for (const auto& uri : ice_.turn) {
      gboolean added = FALSE;
      g_signal_emit_by_name(webrtc_, "add-turn-server", uri.c_str(), &added);
      // The URI carries a credential: it is never quoted.
      if (!added) throw std::runtime_error("the WebRTC stack refused a TURN server");
    }

    const RtcVideoBranch branch = add_rtc_video_branch(pipeline_, codec, fps_, playout_delay_id);
    appsrc_ = branch.appsrc;
    // Linked before the offer is set, so that webrtcbin matches the offer's video to it.
    GstPad* sink = gst_element_request_pad_simple(webrtc_, "sink_%u");
    GstPad* src = gst_element_get_static_pad(branch.last, "src");
    const bool linked = sink && src && gst_pad_link(src, sink) == GST_PAD_LINK_OK;
    if (src) gst_object_unref(src);
    if (sink) gst_object_unref(sink);
    if (!linked) throw std::runtime_error("the video branch could not be linked to webrtcbin");

    connect(webrtc_, "on-ice-candidate",
            G_CALLBACK(+[](GstElement*, guint mline, gchar* candidate, gpointer data) {
              post_to(data, [mline, text = std::string(candidate ? candidate : "")](GstRtcPeer& p) {
                p.local_candidate(static_cast<int>(mline), text);
              });
            }));
    connect(webrtc_, "notify::connection-state",
            G_CALLBACK(+[](GstElement*, GParamSpec*, gpointer data) {
              post_to(data, [](GstRtcPeer& p) { p.connection_state_changed(); });
            }));
    connect(webrtc_, "on-data-channel",
            G_CALLBACK(+[](GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
              auto peer = static_cast<WeakPeer*>(data)->lock();
              if (peer && !peer->closed_) peer->data_channel(channel);
            }));

    GstBus* bus = gst_element_get_bus(pipeline_);
    gst_bus_set_sync_handler(
        bus,
        [](GstBus*, GstMessage* message, gpointer data) {
          if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
            GError* error = nullptr;
            gst_message_parse_error(message, &error, nullptr);
            std::string text = error ? error->message : "GStreamer error";
            if (error) g_error_free(error);
            post_to(data, [text](GstRtcPeer& p) {
              if (p.events_.on_error) p.events_.on_error(text);
            });
          }
          // A dropped message is the handler's to free: each one holds the element that
          // posted it, and with it the whole pipeline and webrtcbin's threads.
          gst_message_unref(message);
          return GST_BUS_DROP;
        },
        new_weak(shared_from_this()), delete_weak);
    gst_object_unref(bus);

    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      throw std::runtime_error("the WebRTC pipeline did not start");
    }
    track_.emplace(grab_, fps_, codec.name == "H264");
    feeder_.emplace(appsrc_, fps_, track_->frame_duration());
    if (latency_trace::enabled()) {
      trace_rtp_out(branch.last);
      trace_frames(branch.appsrc, "agent.rtc-appsrc-out");
      trace_frames(branch.encoder, "agent.rtc-encoded");
    }
  }

  // For latency traces: each frame leaving `element`, named by its stamp on the 90 kHz clock.
  static void trace_frames(GstElement* element, const char* event) {
    GstPad* pad = gst_element_get_static_pad(element, "src");
    if (!pad) return;
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
          latency_trace::event(static_cast<const char*>(data),
                               stamp_90k(GST_PAD_PROBE_INFO_BUFFER(info)));
          return GST_PAD_PROBE_OK;
        },
        const_cast<char*>(event), nullptr);
    gst_object_unref(pad);
  }

  static std::int64_t stamp_90k(GstBuffer* buffer) {
    return GST_BUFFER_PTS_IS_VALID(buffer)
               ? std::int64_t(gst_util_uint64_scale_round(GST_BUFFER_PTS(buffer), RTC_CLOCK_RATE,
                                                          GST_SECOND))
               : -1;
  }

  // For latency traces: the first RTP packet of each frame as it leaves for the sender, named
  // "<stamp>:<RTP timestamp>" so that the receiver's frames can be matched to grabs.
  static void trace_rtp_out(GstElement* last) {
    GstPad* pad = gst_element_get_static_pad(last, "src");
    if (!pad) return;
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
          auto* last_stamp = static_cast<std::int64_t*>(data);
          GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
          guint8 header[8];
          const std::int64_t stamp = stamp_90k(buffer);
          if (stamp == *last_stamp ||
              gst_buffer_extract(buffer, 0, header, sizeof header) != sizeof header) {
            return GST_PAD_PROBE_OK;
          }
          *last_stamp = stamp;
          const std::uint32_t rtp = (std::uint32_t(header[4]) << 24) |
                                    (std::uint32_t(header[5]) << 16) |
                                    (std::uint32_t(header[6]) << 8) | header[7];
          latency_trace::event("agent.rtc-rtp-out",
                               std::to_string(stamp) + ":" + std::to_string(rtp));
          return GST_PAD_PROBE_OK;
        },
        new std::int64_t(-2), [](gpointer data) { delete static_cast<std::int64_t*>(data); });
    gst_object_unref(pad);
  }

  void fail_answer(const std::string& error) {
    if (auto done = std::exchange(answer_done_, nullptr)) done(error, "");
  }

  void remote_set(const std::string& error) {
    if (!error.empty()) return fail_answer(error);
    remote_set_ = true;
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_signal_emit_by_name(webrtc_, "get-transceiver", 0, &transceiver);
    if (!transceiver) return fail_answer("the offer has no media webrtcbin could use");
    g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
    gst_object_unref(transceiver);
    for (auto& c : std::exchange(pending_, {})) add_ice_candidate(c.mid, c.mline, c.candidate);

    GstPromise* promise = on_reply([](GstPromise* p) {
      std::string error = promise_error(p);
      GstWebRTCSessionDescription* made = nullptr;
      if (error.empty()) {
        gst_structure_get(gst_promise_get_reply(p), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                          &made, nullptr);
        if (!made) error = "the WebRTC stack made no answer";
      }
      // Owned by the task: freed also when the peer closes before the task runs.
      std::shared_ptr<GstWebRTCSessionDescription> answer(made,
                                                          gst_webrtc_session_description_free);
      return [error, answer](GstRtcPeer& peer) { peer.answer_created(error, answer.get()); };
    });
    g_signal_emit_by_name(webrtc_, "create-answer", nullptr, promise);
  }

  void answer_created(const std::string& error, GstWebRTCSessionDescription* answer) {
    if (!error.empty()) return fail_answer(error);
    GstPromise* promise = on_reply([](GstPromise* p) {
      return [error = promise_error(p)](GstRtcPeer& peer) { peer.local_set(error); };
    });
    g_signal_emit_by_name(webrtc_, "set-local-description", answer, promise);
  }

  void local_set(const std::string& error) {
    if (!error.empty()) return fail_answer(error);
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(webrtc_, "local-description", &local, nullptr);
    if (!local) return fail_answer("the WebRTC stack has no local description");
    gchar* text = gst_sdp_message_as_text(local->sdp);
    const std::string sdp = text;
    g_free(text);
    gst_webrtc_session_description_free(local);
    watch_dtls();
    if (auto done = std::exchange(answer_done_, nullptr)) done(std::nullopt, sdp);
    next_frame();
  }

  // The DTLS transport of the bundle: when it is up, the engine checks the certificate the
  // remote side showed against the offer's fingerprint.
  void watch_dtls() {
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_signal_emit_by_name(webrtc_, "get-transceiver", 0, &transceiver);
    if (!transceiver) return;
    GstWebRTCRTPSender* sender = nullptr;
    g_object_get(transceiver, "sender", &sender, nullptr);
    gst_object_unref(transceiver);
    if (!sender) return;
    GstWebRTCDTLSTransport* transport = nullptr;
    g_object_get(sender, "transport", &transport, nullptr);
    gst_object_unref(sender);
    if (!transport) return;
    connect(transport, "notify::state",
            G_CALLBACK(+[](GstWebRTCDTLSTransport* t, GParamSpec*, gpointer data) {
              dtls_state(t, data);
            }));
    auto* weak = new_weak(shared_from_this());
    dtls_state(transport, weak);  // already up
    delete_weak(weak);
    gst_object_unref(transport);
  }

  static void dtls_state(GstWebRTCDTLSTransport* transport, gpointer data) {
    GstWebRTCDTLSTransportState state = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
    g_object_get(transport, "state", &state, nullptr);
    if (state != GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED) return;
    gchar* pem = nullptr;
    g_object_get(transport, "remote-certificate", &pem, nullptr);
    std::string text = pem ? pem : "";
    g_free(pem);
    // Here, on the stack's thread, before any data can flow over the new connection: the
    // verdict must be in before the first control message is looked at.
    auto peer = static_cast<WeakPeer*>(data)->lock();
    if (!peer || peer->closed_ || peer->dtls_reported_.exchange(true)) return;
    if (peer->events_.on_dtls_connected) peer->events_.on_dtls_connected(text);
  }

  void local_candidate(int mline, const std::string& candidate) {
    std::string mid;
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(webrtc_, "local-description", &local, nullptr);
    if (local) {
      if (mline >= 0 && static_cast<guint>(mline) < gst_sdp_message_medias_len(local->sdp)) {
        const gchar* value =
            gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(local->sdp, mline), "mid");
        if (value) mid = value;
      }
      gst_webrtc_session_description_free(local);
    }
    if (events_.on_local_candidate) events_.on_local_candidate(mline, mid, candidate);
  }

  void connection_state_changed() {
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc_, "connection-state", &state, nullptr);
    GEnumClass* states = G_ENUM_CLASS(g_type_class_ref(GST_TYPE_WEBRTC_PEER_CONNECTION_STATE));
    GEnumValue* value = g_enum_get_value(states, state);
    const std::string name = value ? value->value_nick : "unknown";
    g_type_class_unref(states);
    GstPromise* promise = on_reply([](GstPromise* p) {
      std::string type = "unknown";
      if (gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED && gst_promise_get_reply(p)) {
        type = selected_candidate_type(gst_promise_get_reply(p));
      }
      return [type](GstRtcPeer& peer) { peer.report_state(type); };
    });
    states_.push_back(name);
    g_signal_emit_by_name(webrtc_, "get-stats", nullptr, promise);
  }

  // Statistics answer in the order asked, so each state goes out with its own answer.
  void report_state(const std::string& candidate_type) {
    if (states_.empty()) return;
    const std::string state = states_.front();
    states_.erase(states_.begin());
    if (events_.on_connection_state) events_.on_connection_state(state, candidate_type);
  }

  // On a thread of the stack.
  void data_channel(GstWebRTCDataChannel* channel) {
    gchar* label = nullptr;
    g_object_get(channel, "label", &label, nullptr);
    const bool control = label && std::string(label) == "control";
    g_free(label);
    // Channels under other names get no handler: what arrives on them is ignored.
    if (!control) return;
    {
      std::lock_guard lock(channel_lock_);
      if (closed_ || channel_) return;
      channel_ = GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel));
    }
    auto on_text = [](GstWebRTCDataChannel*, gchar* text, gpointer data) {
      auto peer = static_cast<WeakPeer*>(data)->lock();
      if (peer && !peer->closed_ && text && peer->events_.on_control_message) {
        peer->events_.on_control_message(text);
      }
    };
    auto on_bytes = [](GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
      auto peer = static_cast<WeakPeer*>(data)->lock();
      if (!peer || peer->closed_ || !bytes || !peer->events_.on_control_message) return;
      gsize size = 0;
      const auto* raw = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      peer->events_.on_control_message(std::string(raw ? raw : "", size));
    };
    // From the stack's thread: handlers_ is the loop's, so these are kept apart.
    for (auto [signal, callback] : {std::pair{"on-message-string", G_CALLBACK(+on_text)},
                                    std::pair{"on-message-data", G_CALLBACK(+on_bytes)}}) {
      g_signal_connect_data(
          channel, signal, callback, new_weak(shared_from_this()),
          [](gpointer data, GClosure*) { delete_weak(data); }, GConnectFlags(0));
    }
  }

  // One frame into appsrc, then the next one scheduled by the track's pacing.
  void next_frame() {
    if (closed_ || !track_) return;
    frames_started_ = true;
    try {
      const std::int64_t grab_us = latency_trace::enabled() ? latency_trace::now_us() : 0;
      AVFramePtr frame = track_->take_frame();
      const std::int64_t stamp = frame->pts;
      feeder_->push(std::move(frame));
      if (grab_us) {
        latency_trace::event("agent.rtc-grab-start", stamp, grab_us);
        latency_trace::event("agent.rtc-frame-pushed", stamp);
      }
    } catch (const std::exception&) {
      // A failed grab costs this frame only; the next one tries again.
    }
    schedule_frame(track_->wait_before_next());
  }

  // The next frame `wait` seconds from now, in place of the one scheduled before.
  void schedule_frame(double wait) {
    const std::uint64_t timer = ++frame_timer_;
    loop_.post_after(wait, [weak = WeakPeer(shared_from_this()), timer] {
      if (auto p = weak.lock(); p && p->frame_timer_ == timer) p->next_frame();
    });
  }

  RtcLoop& loop_;
  const IceSettings ice_;
  const int fps_;
  const RtcGrab grab_;
  RtcPeerEvents events_;
  std::atomic<bool> closed_{false};

  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  GstElement* appsrc_ = nullptr;
  GstSDPMessage* offer_ = nullptr;
  std::vector<std::pair<GObject*, gulong>> handlers_;
  std::function<void(std::optional<std::string>, const std::string&)> answer_done_;
  bool remote_set_ = false;
  std::atomic<bool> dtls_reported_{false};
  std::vector<PendingCandidate> pending_;
  std::vector<std::string> states_;
  std::optional<DesktopVideoTrack> track_;
  std::optional<RtcFrameFeeder> feeder_;
  bool frames_started_ = false;
  std::uint64_t frame_timer_ = 0;  // the frame timer that counts; the loop's

  std::mutex channel_lock_;
  GstWebRTCDataChannel* channel_ = nullptr;
};

}  // namespace

std::shared_ptr<RtcPeer> make_rtc_peer(RtcLoop& loop, const std::vector<RtcIceServer>& ice, int fps,
                                       RtcGrab grab, RtcPeerEvents events) {
  return std::make_shared<GstRtcPeer>(loop, ice_settings(ice), fps, std::move(grab),
                                      std::move(events));
}

}  // namespace orvi
