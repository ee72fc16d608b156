#pragma once

// Latency tracing for bench/web/latency_budget.mjs, off unless asked for.
//
// When the environment variable ORVI_LATENCY_TRACE names a file (read once, at the first
// trace point), the process appends one line per traced event to it:
//
//   <CLOCK_MONOTONIC microseconds> <event> <id>
//
// The monotonic clock is one clock for all processes of a machine, and the one the page's
// performance.now() counts on; the wall clock can run at another rate (0.5% faster on a
// virtual machine seen here), which over a bench run is tens of milliseconds.
//
// The agent and the relay of one bench run append to the same file; every line is one
// write() on a file opened for appending, so lines from different threads and processes do
// not mix. Without the variable a trace point costs one load of a static and a branch.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace orvi::latency_trace {

inline std::FILE* open_trace_file() {
  const char* path = std::getenv("ORVI_LATENCY_TRACE");
  if (!path || !*path) return nullptr;
  std::FILE* f = std::fopen(path, "a");
  if (f) std::setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

inline std::FILE* trace_file() {
  static std::FILE* const file = open_trace_file();
  return file;
}

// Whether this process traces; callers that must compute something for a trace point ask
// this first.
inline bool enabled() { return trace_file() != nullptr; }

inline std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline void write_line(std::FILE* f, std::int64_t at_us, std::string_view event,
                       std::string_view id) {
  // IDs come from the page: anything but plain printable characters becomes '_', so that
  // every event stays one line of three fields.
  char clean[64];
  const std::size_t length = id.size() < sizeof clean ? id.size() : sizeof clean;
  for (std::size_t i = 0; i < length; ++i) {
    const char c = id[i];
    clean[i] = c > ' ' && c < 127 ? c : '_';
  }
  char line[160];
  const int n = std::snprintf(line, sizeof line, "%lld %.*s %.*s\n", static_cast<long long>(at_us),
                              static_cast<int>(event.size()), event.data(),
                              static_cast<int>(length), clean);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof line) std::fwrite(line, 1, n, f);
}

// One event now (or at `at_us`), for an input ID or a frame number.
inline void event(std::string_view name, std::string_view id, std::int64_t at_us = 0) {
  if (std::FILE* f = trace_file()) write_line(f, at_us ? at_us : now_us(), name, id);
}

inline void event(std::string_view name, std::int64_t frame_id, std::int64_t at_us = 0) {
  if (std::FILE* f = trace_file()) {
    char id[24];
    const int n = std::snprintf(id, sizeof id, "%lld", static_cast<long long>(frame_id));
    write_line(f, at_us ? at_us : now_us(), name, std::string_view(id, n > 0 ? n : 0));
  }
}

}  // namespace orvi::latency_trace
