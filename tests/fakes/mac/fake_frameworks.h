#pragma once
// Test-side handle on the fake macOS framework library (fake_frameworks.c): keeps one variant
// loaded so its counters survive the agent's own dlopen/dlclose around every call, and sets
// the environment variables that steer it.

#include <dlfcn.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "agent/platform/mac/mac_frameworks.h"
#include "tests/support/scoped_env.h"

namespace orvi::fakes {

class FakeFrameworks {
 public:
  // Resets the counters. A path that does not load leaves every count at 0.
  explicit FakeFrameworks(const char* path) : path_(path), handle_(dlopen(path, RTLD_NOW)) {
    if (!handle_) return;
    count_ = reinterpret_cast<int (*)(const char*)>(dlsym(handle_, "fake_mac_count"));
    reinterpret_cast<void (*)()>(dlsym(handle_, "fake_mac_reset"))();
  }
  ~FakeFrameworks() {
    if (handle_) dlclose(handle_);
  }
  FakeFrameworks(const FakeFrameworks&) = delete;
  FakeFrameworks& operator=(const FakeFrameworks&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  int count(const char* name) const { return count_ ? count_(name) : 0; }
  // This variant for every framework.
  MacFrameworkPaths paths() const { return {path_, path_, path_}; }

 private:
  std::string path_;
  void* handle_;
  int (*count_)(const char*) = nullptr;
};

using test::ScopedEnv;

}  // namespace orvi::fakes
