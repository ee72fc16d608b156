#pragma once
// Counters for /metrics, written from the io thread and read by the HTTP handler.

#include <atomic>
#include <cstdint>
#include <string>

namespace orvi::relay {

struct Metrics {
  std::atomic<std::int64_t> devices_online{0};
  std::atomic<std::int64_t> controllers_connected{0};
  std::atomic<std::uint64_t> frames_forwarded{0};
  std::atomic<std::uint64_t> frame_bytes_forwarded{0};
  // Frames a controller did not get because it was behind (pacing or a full send queue).
  std::atomic<std::uint64_t> frames_skipped{0};
  std::atomic<std::uint64_t> messages_forwarded{0};
  std::atomic<std::uint64_t> admission_wrong_code{0};
  std::atomic<std::uint64_t> admission_locked_out{0};
  std::atomic<std::uint64_t> admission_device_offline{0};
  std::atomic<std::uint64_t> admission_other{0};
  std::atomic<std::uint64_t> device_registrations_refused{0};
  std::atomic<std::uint64_t> files_uploaded{0};
  std::atomic<std::uint64_t> files_downloaded{0};
  std::atomic<std::uint64_t> files_expired{0};

  // Prometheus text exposition format, version 0.0.4.
  std::string render() const;
};

}  // namespace orvi::relay
