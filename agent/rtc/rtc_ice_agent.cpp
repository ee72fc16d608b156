#include "agent/rtc/rtc_ice_agent.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace orvi {

namespace {

bool has(gpointer object, const char* property) {
  return g_object_class_find_property(G_OBJECT_GET_CLASS(object), property) != nullptr;
}

// webrtcbin's libnice agent, with a reference, or null when this GStreamer has none.
GObject* nice_agent_of(GstElement* webrtc) {
  if (!has(webrtc, "ice-agent")) return nullptr;
  GObject* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  GObject* agent = nullptr;
  if (ice && has(ice, "agent")) g_object_get(ice, "agent", &agent, nullptr);
  if (ice) g_object_unref(ice);
  return agent;
}

}  // namespace

void disable_ice_upnp(GstElement* webrtc) {
  GObject* agent = nice_agent_of(webrtc);
  if (!agent) return;
  if (has(agent, "upnp")) g_object_set(agent, "upnp", FALSE, nullptr);
  g_object_unref(agent);
}

void quiet_ice_agent(GstElement* webrtc) {
  GObject* agent = nice_agent_of(webrtc);
  if (!agent) return;
  GMainContext* context = nullptr;
  if (has(agent, "main-context")) g_object_get(agent, "main-context", &context, nullptr);
  if (!context) {
    g_object_unref(agent);
    return;
  }

  struct Job {
    explicit Job(GObject* a) : agent(a) {}
    ~Job() { g_object_unref(agent); }
    GObject* const agent;
    std::mutex lock;
    std::condition_variable done_changed;
    bool done = false;
  };
  auto job = std::make_shared<Job>(agent);  // takes the reference
  auto block_all = [](gpointer data) -> gboolean {
    auto& job = **static_cast<std::shared_ptr<Job>*>(data);
    for (GType type = G_OBJECT_TYPE(job.agent); type; type = g_type_parent(type)) {
      guint count = 0;
      guint* ids = g_signal_list_ids(type, &count);
      for (guint i = 0; i < count; ++i) {
        // Matching by signal alone blocks nothing: each handler is found and blocked by id.
        while (const gulong handler = g_signal_handler_find(
                   job.agent, GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED),
                   ids[i], 0, nullptr, nullptr, nullptr)) {
          g_signal_handler_block(job.agent, handler);
        }
      }
      g_free(ids);
    }
    std::lock_guard lock(job.lock);
    job.done = true;
    job.done_changed.notify_all();
    return G_SOURCE_REMOVE;
  };
  g_main_context_invoke_full(
      context, G_PRIORITY_HIGH, block_all, new std::shared_ptr<Job>(job),
      [](gpointer data) { delete static_cast<std::shared_ptr<Job>*>(data); });
  std::unique_lock lock(job->lock);
  // The agent's thread lives as long as the pipeline, which the caller still holds.
  job->done_changed.wait_for(lock, std::chrono::seconds(2), [&] { return job->done; });
}

}  // namespace orvi
