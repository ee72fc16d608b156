#pragma once
// Test-side handle on the fake macOS framework library (fake_frameworks.c): keeps one variant
// loaded so its counters survive the agent's own dlopen/dlclose around every call, and sets
// the environment variables that steer it.

#include <dlfcn.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/mac_framework_paths.h"
#include "tests/support/scoped_env.h"

namespace orvi::fakes {

class FakeFrameworks {
 public:
  // Resets the counters. A path that does not load leaves every count at 0.
  explicit FakeFrameworks(const char* path) : path_(path), handle_(dlopen(path, RTLD_NOW)) {
    if (!handle_) return;
    count_ = reinterpret_cast<int (*)(const char*)>(dlsym(handle_, "fake_mac_count"));
    note_ = reinterpret_cast<void (*)(const char*)>(dlsym(handle_, "fake_mac_note"));
    log_ = reinterpret_cast<const char* (*)()>(dlsym(handle_, "fake_mac_event_log"));
    reinterpret_cast<void (*)()>(dlsym(handle_, "fake_mac_reset"))();
  }
  ~FakeFrameworks() {
    if (handle_) dlclose(handle_);
  }
  FakeFrameworks(const FakeFrameworks&) = delete;
  FakeFrameworks& operator=(const FakeFrameworks&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  int count(const char* name) const { return count_ ? count_(name) : 0; }
  // The event log, one entry a line, with the notes in their place.
  std::vector<std::string> events() const {
    std::vector<std::string> lines;
    std::istringstream log(log_ ? log_() : "");
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    return lines;
  }
  // "" when every event made was released exactly once, never used after, posted at the HID
  // tap and made without a source, and every scroll event was in lines with one wheel;
  // otherwise the counts that say what went wrong.
  std::string event_faults() const {
    std::string faults;
    const int unreleased = count("events_created") - count("events_released");
    if (unreleased != 0) faults += "unreleased=" + std::to_string(unreleased) + " ";
    for (const char* name : {"live_events", "bad_releases", "released_before_use", "wrong_tap",
                             "with_source", "bad_scroll"}) {
      if (count(name) != 0) faults += std::string(name) + "=" + std::to_string(count(name)) + " ";
    }
    return faults;
  }
  void note(const std::string& line) const {
    if (note_) note_(line.c_str());
  }
  // This variant for every framework.
  MacFrameworkPaths paths() const { return {path_, path_, path_}; }

 private:
  std::string path_;
  void* handle_;
  int (*count_)(const char*) = nullptr;
  void (*note_)(const char*) = nullptr;
  const char* (*log_)() = nullptr;
};

using test::ScopedEnv;

}  // namespace orvi::fakes
