#include "agent/platform/x11/x_errors.h"

#include <cstdio>
#include <map>
#include <mutex>

namespace orvi {
namespace {

struct Recorded {
  bool seen = false;
  int error_code = 0;
  int request_code = 0;
  int minor_code = 0;
};

std::mutex traps_lock;
std::map<Display*, Recorded>& traps() {
  static std::map<Display*, Recorded> t;
  return t;
}

int record_error(Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(traps_lock);
    const auto it = traps().find(display);
    if (it != traps().end()) {
      if (!it->second.seen) {
        it->second = {true, event->error_code, event->request_code, event->minor_code};
      }
      return 0;
    }
  }
  std::fprintf(stderr, "[agent] X error %d on request %d.%d ignored\n", event->error_code,
               event->request_code, event->minor_code);
  return 0;
}

}  // namespace

void install_x_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler(record_error); });
}

XErrorTrap::XErrorTrap(Display* display) : display_(display) {
  install_x_error_handler();
  std::lock_guard lock(traps_lock);
  traps()[display_] = {};
}

XErrorTrap::~XErrorTrap() {
  std::lock_guard lock(traps_lock);
  traps().erase(display_);
}

std::string XErrorTrap::check() {
  XSync(display_, False);
  Recorded recorded;
  {
    std::lock_guard lock(traps_lock);
    auto& entry = traps()[display_];
    recorded = entry;
    entry = {};
  }
  if (!recorded.seen) return "";
  char text[256] = {};
  XGetErrorText(display_, recorded.error_code, text, sizeof text);
  return std::string(text) + " (X error " + std::to_string(recorded.error_code) + " on request " +
         std::to_string(recorded.request_code) + "." + std::to_string(recorded.minor_code) + ")";
}

}  // namespace orvi
