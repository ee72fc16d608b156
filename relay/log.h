#pragma once
// One logger per component ("relay.device", "relay.admission", ...). Lines go to standard
// error as "<time> <level> <component> <event> key=value ...", one write per line, so they can
// be grepped by component, event or key. Callers never pass verification codes, tokens or
// file contents as values.

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace orvi::relay {

enum class LogLevel { debug = 0, info = 1, warn = 2, error = 3 };

// "debug", "info", "warn", "error"; anything else keeps the current level.
void set_log_level(std::string_view level);
// Replaces standard error as the destination (tests); an empty function restores it.
void set_log_sink(std::function<void(std::string_view)> sink);

using LogField = std::pair<std::string_view, std::string_view>;

class Logger {
 public:
  explicit Logger(std::string component) : component_(std::move(component)) {}

  void debug(std::string_view event, std::initializer_list<LogField> fields = {}) const {
    write(LogLevel::debug, event, fields);
  }
  void info(std::string_view event, std::initializer_list<LogField> fields = {}) const {
    write(LogLevel::info, event, fields);
  }
  void warn(std::string_view event, std::initializer_list<LogField> fields = {}) const {
    write(LogLevel::warn, event, fields);
  }
  void error(std::string_view event, std::initializer_list<LogField> fields = {}) const {
    write(LogLevel::error, event, fields);
  }
  bool enabled(LogLevel level) const;

 private:
  void write(LogLevel level, std::string_view event, std::initializer_list<LogField> fields) const;
  std::string component_;
};

}  // namespace orvi::relay
