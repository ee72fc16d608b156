#pragma once
// Sets or unsets one environment variable for the lifetime of the object, then puts back what
// was there before.

#include <cstdlib>
#include <optional>
#include <string>

namespace orvi::test {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // nullptr unsets.
  ScopedEnv(const char* name, const char* value)
      : ScopedEnv(name, value ? std::optional<std::string>(value) : std::nullopt) {}
  ScopedEnv(const char* name, const std::string& value)
      : ScopedEnv(name, std::optional<std::string>(value)) {}
  // A flag: "1" or unset.
  ScopedEnv(const char* name, bool set) : ScopedEnv(name, set ? "1" : nullptr) {}
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace orvi::test
