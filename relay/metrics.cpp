#include "relay/metrics.h"

namespace orvi::relay {

namespace {

template <class T>
void metric(std::string& out, const char* name, const char* type, const char* help,
            const std::atomic<T>& value) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  out.append(name).append(" ").append(std::to_string(value.load())).append("\n");
}

}  // namespace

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
  metric(out, "orvi_relay_messages_forwarded_total", "counter",
         "Non-frame messages forwarded between devices and controllers.", messages_forwarded);

  out.append(
      "# HELP orvi_relay_admission_failures_total Controller admissions refused, by reason.\n"
      "# TYPE orvi_relay_admission_failures_total counter\n");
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
  metric(out, "orvi_relay_files_uploaded_total", "counter", "Files pushed by controllers.",
         files_uploaded);
  metric(out, "orvi_relay_files_downloaded_total", "counter", "Pushed files fetched by devices.",
         files_downloaded);
  metric(out, "orvi_relay_files_expired_total", "counter",
         "Pushed files deleted unfetched after their time ran out.", files_expired);
  return out;
}

}  // namespace orvi::relay
