/*
 * Formats log lines as "time level component event key=value ...", drops those below a
 * process-wide level, and hands each finished line either to a replaceable sink or to standard
 * error. The level is an atomic read on every write without a lock. The sink sits behind one mutex
 * that stays held while a line is delivered, so lines from different threads never interleave and
 * set_log_sink waits for any delivery in progress. Values are quoted and escaped when needed, so
 * each record stays on one line.
 */
#include "relay/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace orvi::relay {

namespace {

// Held as an int so it can be atomic; set_log_level stores it and enabled loads it without the
// mutex. The info default drops debug lines.
std::atomic<int> g_level{static_cast<int>(LogLevel::info)};
std::mutex g_sink_mutex;
std::function<void(std::string_view)> g_sink;

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "debug";
    case LogLevel::info:
      return "info";
    case LogLevel::warn:
      return "warn";
    case LogLevel::error:
      return "error";
  }
  // Reached only for a value outside the four named enumerators.
  return "?";
}

// Values come from peers (addresses, names, reasons): keep every line one line and parseable.
void append_value(std::string& line, std::string_view value) {
  // An empty value counts as not plain, so it is written as key="" and never as a bare key=.
  bool plain = !value.empty();
  for (unsigned char c : value) {
    // Bytes of 0x80 and above stay plain and are copied unchanged.
    if (c <= ' ' || c == '"' || c == '\\' || c == 0x7f) plain = false;
  }
  if (plain) {
    line.append(value);
    return;
  }
  line.push_back('"');
  for (unsigned char c : value) {
    if (c == '"' || c == '\\') {
      line.push_back('\\');
      line.push_back(static_cast<char>(c));
    } else if (c < ' ' || c == 0x7f) {
      char buf[8];
      // A tab (0x09) becomes \x09; the four characters and the terminator fit in buf.
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      line.append(buf);
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
  line.push_back('"');
}

}  // namespace

void set_log_level(std::string_view level) {
  if (level == "debug")
    g_level = static_cast<int>(LogLevel::debug);
  else if (level == "info")
    g_level = static_cast<int>(LogLevel::info);
  else if (level == "warn")
    g_level = static_cast<int>(LogLevel::warn);
  else if (level == "error")
    g_level = static_cast<int>(LogLevel::error);
}

void set_log_sink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(g_sink_mutex);
  g_sink = std::move(sink);
}

bool Logger::enabled(LogLevel level) const {
  // With the level set to warn (2), info (1) is dropped and error (3) passes.
  return static_cast<int>(level) >= g_level.load();
}

void Logger::write(LogLevel level, std::string_view event,
                   std::initializer_list<LogField> fields) const {
  if (!enabled(level)) return;
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t secs = system_clock::to_time_t(now);
  // The milliseconds within the current second, printed after the seconds of the UTC stamp.
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  // gmtime_r fills the caller's struct, so concurrent writers do not share a static result.
  gmtime_r(&secs, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));

  std::string line;
  line.reserve(128);
  line.append(stamp).append(" ").append(level_name(level)).append(" ").append(component_);
  line.append(" ").append(event);
  for (const auto& [key, value] : fields) {
    line.append(" ").append(key).append("=");
    append_value(line, value);
  }
  // The newline is for standard error; the sink gets the line without it.
  line.push_back('\n');

  // Held across both branches so each line reaches its destination in one piece.
  std::lock_guard lock(g_sink_mutex);
  if (g_sink) {
    g_sink(std::string_view(line).substr(0, line.size() - 1));
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace orvi::relay
