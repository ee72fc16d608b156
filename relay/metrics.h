#pragma once
// Counters for /metrics, written from the io thread and read by the HTTP handler.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace orvi::relay {

// A Prometheus histogram of durations with fixed buckets, lock-free.
class LatencyHistogram {
 public:
  // Upper bounds in microseconds; a last bucket takes the rest.
  static constexpr std::array<std::int64_t, 13> BOUNDS_US{
      100, 250, 500, 1000, 2000, 3000, 4000, 5000, 7500, 10000, 25000, 50000, 100000};

  void observe(std::chrono::steady_clock::duration d);
  // Appends the histogram's lines under this name.
  void render(std::string& out, const char* name, const char* help) const;

 private:
  std::array<std::atomic<std::uint64_t>, BOUNDS_US.size() + 1> buckets_{};
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::int64_t> sum_us_{0};
};

struct Metrics {
  std::atomic<std::int64_t> devices_online{0};
  std::atomic<std::int64_t> controllers_connected{0};
  std::atomic<std::uint64_t> frames_forwarded{0};
  std::atomic<std::uint64_t> frame_bytes_forwarded{0};
  // Frames a controller did not get because it was behind (pacing or a full send queue).
  std::atomic<std::uint64_t> frames_skipped{0};
  std::atomic<std::uint64_t> frames_unchanged{0};
  std::atomic<std::uint64_t> messages_forwarded{0};
  std::atomic<std::uint64_t> admission_wrong_code{0};
  std::atomic<std::uint64_t> admission_locked_out{0};
  std::atomic<std::uint64_t> admission_device_offline{0};
  std::atomic<std::uint64_t> admission_other{0};
  std::atomic<std::uint64_t> device_registrations_refused{0};
  // Wrong codes that came while the relay-wide budget was spent, and how often it ran out.
  std::atomic<std::uint64_t> wrong_codes_over_budget{0};
  std::atomic<std::uint64_t> wrong_code_budget_spent{0};
  // IDs of devices that left, still bound to their codes, and holds dropped for room.
  std::atomic<std::int64_t> device_ids_held{0};
  std::atomic<std::uint64_t> device_id_holds_evicted{0};
  std::atomic<std::uint64_t> files_uploaded{0};
  std::atomic<std::uint64_t> files_downloaded{0};
  std::atomic<std::uint64_t> files_expired{0};
  // A cluster instance only (relay/cluster.h): whether Redis answers, its failed calls, and
  // controllers carried to their device's instance over a hop.
  std::atomic<bool> clustered{false};
  std::atomic<std::int64_t> redis_up{0};
  std::atomic<std::uint64_t> redis_errors{0};
  std::atomic<std::int64_t> controllers_hopped{0};
  // From reading a frame off its device to having written it to a controller: the time the
  // relay itself adds, queueing behind that controller's earlier messages included.
  LatencyHistogram frame_forward;

  // Prometheus text exposition format, version 0.0.4.
  std::string render() const;
};

}  // namespace orvi::relay
