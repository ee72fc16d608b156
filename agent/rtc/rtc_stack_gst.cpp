// The WebRTC stack on GStreamer: webrtcbin with libnice, run on a GLib main loop of our own.

#include <gst/gst.h>

#include <atomic>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "agent/core/output.h"
#include "agent/platform/thread_name.h"
#include "agent/rtc/rtc_stack.h"

namespace orvi {
namespace {

// Every element a session builds or webrtcbin builds inside itself: signalling and ICE,
// DTLS/SRTP, RTP, and the video branch for both codecs we announce.
constexpr const char* RTC_ELEMENTS[] = {
    "webrtcbin", "nicesrc",   "nicesink", "dtlsenc",    "dtlsdec",      "srtpenc",
    "srtpdec",   "rtpbin",    "appsrc",   "queue",      "videoconvert", "capsfilter",
    "vp8enc",    "rtpvp8pay", "x264enc",  "rtph264pay",
};

bool check_stack() {
  GError* error = nullptr;
  if (!gst_init_check(nullptr, nullptr, &error)) {
    log_line(std::string("webrtc unavailable: ") +
             (error ? error->message : "GStreamer could not start"));
    g_clear_error(&error);
    return false;
  }
  std::string missing;
  for (const char* name : RTC_ELEMENTS) {
    if (GstElementFactory* factory = gst_element_factory_find(name)) {
      gst_object_unref(factory);
    } else {
      missing += missing.empty() ? name : std::string(", ") + name;
    }
  }
  if (!missing.empty()) {
    log_line("webrtc unavailable: missing GStreamer elements: " + missing);
    return false;
  }
  return true;
}

struct ContextUnref {
  void operator()(GMainContext* c) const { g_main_context_unref(c); }
};
struct LoopUnref {
  void operator()(GMainLoop* l) const { g_main_loop_unref(l); }
};

using Task = std::function<void()>;

gboolean run_task(gpointer data) {
  try {
    (*static_cast<Task*>(data))();
  } catch (const std::exception& e) {
    // Scheduled work reports its own failures; one that escapes must not unwind through GLib.
    std::cerr << "agent::rtc: task failed: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "agent::rtc: task failed" << std::endl;
  }
  return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) {
  delete static_cast<Task*>(data);
}

// The loop runs on a context of its own: a GUI toolkit may own GLib's default context, and
// GStreamer's asynchronous calls made from our thread come back to this one.
class GstRtcLoop final : public RtcLoop {
 public:
  GstRtcLoop() : context_(g_main_context_new()), loop_(g_main_loop_new(context_.get(), FALSE)) {
    // The first DTLS element of a process makes its certificate (a third of a second); made
    // here, it is ready before the first offer arrives instead of delaying the answer.
    post([] {
      if (GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr)) {
        gst_object_unref(gst_object_ref_sink(dtls));
      }
    });
    thread_ = std::thread([this] { run(); });
  }

  ~GstRtcLoop() override {
    // Quitting from inside the loop: a quit that came before g_main_loop_run started would be
    // forgotten by it, and the join would wait for ever.
    post([loop = loop_.get()] { g_main_loop_quit(loop); });
    thread_.join();
    // Tasks posted after the quit are freed with the context, unrun.
  }

  void post(Task task) override { attach(g_idle_source_new(), std::move(task)); }

  void post_after(double seconds, Task task) override {
    if (seconds <= 0) return post(std::move(task));
    attach(g_timeout_source_new(static_cast<guint>(seconds * 1000.0 + 0.5)), std::move(task));
  }

  bool on_loop_thread() const override { return g_main_context_is_owner(context_.get()); }

 private:
  void attach(GSource* source, Task task) {
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_task, new Task(std::move(task)), delete_task);
    g_source_attach(source, context_.get());
    g_source_unref(source);
  }

  void run() {
    set_thread_name("agent::rtc");
    g_main_context_push_thread_default(context_.get());
    g_main_loop_run(loop_.get());
    g_main_context_pop_thread_default(context_.get());
  }

  std::unique_ptr<GMainContext, ContextUnref> context_;
  std::unique_ptr<GMainLoop, LoopUnref> loop_;
  std::thread thread_;
};

}  // namespace

bool rtc_available() {
  static const bool available = check_stack();
  return available;
}

std::unique_ptr<RtcLoop> make_rtc_loop() {
  if (!rtc_available()) return nullptr;
  return std::make_unique<GstRtcLoop>();
}

}  // namespace orvi
