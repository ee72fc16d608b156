#pragma once
// A private X server (Xvfb) for one test, on a display number it picks itself.

#include <string>

namespace orvi::test {

class Xvfb {
 public:
  // `screens` like "1920x1080x24"; more than one gives a server with several screens.
  explicit Xvfb(const std::string& geometry = "1920x1080x24");
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N"
  const std::string& display() const { return display_; }

 private:
  int pid_ = -1;
  std::string display_;
};

}  // namespace orvi::test
