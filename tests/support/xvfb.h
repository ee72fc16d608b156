#pragma once
// A private X server (Xvfb) for one test, on a display number it picks itself.
//
// The server never holds the test's standard output or any other descriptor of the test:
// CTest reads a test's output until every writer has closed it, so a server that kept it
// would turn a crashing test into a two-minute time-out that hides the crash. It also dies
// with the thread that started it, so a test that crashes leaves no server running; start it
// on the thread that outlives it (the test's own).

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
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  std::string display_;
};

}  // namespace orvi::test
