/*
 * Renders the relay's counters in the Prometheus text format. Each plain metric gets HELP and TYPE
 * lines followed by one sample, and admission refusals share one family with a reason label. The
 * Redis metrics appear only while the clustered flag is set, and the frame-forward latency
 * histogram comes last. LatencyHistogram::observe files each duration into one bucket with relaxed
 * atomic adds, and render turns the per-bucket counts into the cumulative le= buckets that
 * Prometheus expects. Every value is a separate atomic load, so a scrape taken during updates can
 * pair a count, sum and buckets read at slightly different moments.
 */
#include "relay/metrics.h"

#include <cstdio>

namespace orvi::relay {

namespace {

void header(std::string& out, const char* name, const char* type, const char* help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// Loads the atomic once and prints it as a decimal number via std::to_string.
template <class T>
void metric(std::string& out, const char* name, const char* type, const char* help,
            const std::atomic<T>& value) {
  header(out, name, type, help);
  out.append(name).append(" ").append(std::to_string(value.load())).append("\n");
}

}  // namespace

void LatencyHistogram::observe(std::chrono::steady_clock::duration d) {
  // Truncated toward zero, so 999 ns counts as 0 us and falls in the first bucket.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  std::size_t i = 0;
  while (i < BOUNDS_US.size() && us > BOUNDS_US[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
  // The sum is kept in whole microseconds and turned into seconds only when rendered.
  sum_us_.fetch_add(us, std::memory_order_relaxed);
}

void LatencyHistogram::render(std::string& out, const char* name, const char* help) const {
  header(out, name, "histogram", help);
  std::uint64_t cumulative = 0;
  char bound[32];
  // The <= also visits the overflow bucket, printed as +Inf; its cumulative value is the total
  // over all buckets.
  for (std::size_t i = 0; i <= BOUNDS_US.size(); ++i) {
    cumulative += buckets_[i].load(std::memory_order_relaxed);
    if (i < BOUNDS_US.size()) {
      // Bounds are printed in seconds: 100 us gives 0.0001, 7500 gives 0.0075 and 100000 gives
      // 0.1.
      std::snprintf(bound, sizeof bound, "%g", static_cast<double>(BOUNDS_US[i]) / 1e6);
    } else {
      std::snprintf(bound, sizeof bound, "+Inf");
    }
    out.append(name).append("_bucket{le=\"").append(bound).append("\"} ");
    out.append(std::to_string(cumulative)).append("\n");
  }
  // Six decimals keep whole microseconds, so 1500 us prints as 0.001500.
  std::snprintf(bound, sizeof bound, "%.6f", static_cast<double>(sum_us_.load()) / 1e6);
  out.append(name).append("_sum ").append(bound).append("\n");
  out.append(name).append("_count ").append(std::to_string(count_.load())).append("\n");
}

std::string Metrics::render() const {
  std::string out;
  out.reserve(2048);
  metric(out, "orvi_relay_devices_online", "gauge", "Devices connected and registered.",
         devices_online);
  metric(out, "orvi_relay_controllers", "gauge", "Controllers admitted and connected.",
         controllers_connected);
  metric(out, "orvi_relay_frames_forwarded_total", "counter",
         "Frames handed to controllers (one per controller).", frames_forwarded);
  metric(out, "orvi_relay_frame_bytes_forwarded_total", "counter",
         "Bytes of frames handed to controllers.", frame_bytes_forwarded);
  metric(out, "orvi_relay_frames_skipped_total", "counter",
         "Frames not sent to a controller that was still behind.", frames_skipped);
  metric(out, "orvi_relay_frames_unchanged_total", "counter",
         "Frames not sent to a controller that already had the same picture.", frames_unchanged);
  metric(out, "orvi_relay_messages_forwarded_total", "counter",
         "Non-frame messages forwarded between devices and controllers.", messages_forwarded);

  // Written by hand because the four reasons share one metric name and differ only by label, so a
  // single HELP and TYPE pair covers them.
  out.append(
      "# HELP orvi_relay_admission_failures_total Controller admissions refused, by reason.\n"
      "# TYPE orvi_relay_admission_failures_total counter\n");
  // Appends one labelled sample, for example orvi_relay_admission_failures_total{reason="other"}
  // 3.
  auto reason = [&](const char* name, const std::atomic<std::uint64_t>& v) {
    out.append("orvi_relay_admission_failures_total{reason=\"")
        .append(name)
        .append("\"} ")
        .append(std::to_string(v.load()))
        .append("\n");
  };
  reason("wrong_code", admission_wrong_code);
  reason("locked_out", admission_locked_out);
  reason("device_offline", admission_device_offline);
  reason("other", admission_other);

  metric(out, "orvi_relay_device_registrations_refused_total", "counter",
         "Device connections refused (ID in use with another code, locked out, bad hello).",
         device_registrations_refused);
  metric(out, "orvi_relay_wrong_code_budget_spent_total", "counter",
         "Times the relay-wide budget of wrong codes per minute ran out.", wrong_code_budget_spent);
  metric(out, "orvi_relay_wrong_codes_over_budget_total", "counter",
         "Wrong codes that came while the relay-wide budget was spent (each locked its device "
         "and address for the longest lock-out).",
         wrong_codes_over_budget);
  metric(out, "orvi_relay_device_ids_held", "gauge",
         "IDs of devices that left, still bound to their verification codes.", device_ids_held);
  metric(out, "orvi_relay_device_id_holds_evicted_total", "counter",
         "ID holds dropped early to keep within the bound on held IDs.", device_id_holds_evicted);
  metric(out, "orvi_relay_files_uploaded_total", "counter", "Files pushed by controllers.",
         files_uploaded);
  metric(out, "orvi_relay_files_downloaded_total", "counter", "Pushed files fetched by devices.",
         files_downloaded);
  metric(out, "orvi_relay_files_expired_total", "counter",
         "Pushed files deleted unfetched after their time ran out.", files_expired);
  // When the flag is false, the three cluster metrics are left out entirely rather than reported
  // as zero.
  if (clustered) {
    metric(out, "orvi_relay_redis_up", "gauge",
           "1 while the cluster's Redis answers; new admissions are refused otherwise.", redis_up);
    metric(out, "orvi_relay_redis_errors_total", "counter", "Redis calls that failed.",
           redis_errors);
    metric(out, "orvi_relay_controllers_hopped", "gauge",
           "Controllers of this instance carried to their device's instance.", controllers_hopped);
  }
  frame_forward.render(out, "orvi_relay_frame_forward_seconds",
                       "Time from reading a frame off its device to writing it to a controller.");
  return out;
}

}  // namespace orvi::relay
