#include "common/x11/x_errors.h"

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
  bool lost = false;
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
        it->second.seen = true;
        it->second.error_code = event->error_code;
        it->second.request_code = event->request_code;
        it->second.minor_code = event->minor_code;
      }
      return 0;
    }
  }
  std::fprintf(stderr, "[agent] X error %d on request %d.%d ignored\n", event->error_code,
               event->request_code, event->minor_code);
  return 0;
}

// Called by Xlib first when a connection breaks; returning hands over to the display's exit
// handler, which for displays without a trap is still Xlib's exit().
int record_lost(Display* display) {
  bool trapped = false;
  {
    std::lock_guard lock(traps_lock);
    const auto it = traps().find(display);
    if (it != traps().end()) {
      it->second.lost = true;
      trapped = true;
    }
  }
  std::fprintf(stderr, "[agent] the connection to X server \"%s\" was lost%s\n",
               DisplayString(display), trapped ? "" : "; ending");
  return 0;
}

void keep_running(Display* display, void*) {
  // Xlib takes the display's user lock before its handlers, expecting them to end the
  // process. Left held, it would block a later XCloseDisplay from any other thread.
  XUnlockDisplay(display);
}

}  // namespace

void install_x_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(record_error);
    XSetIOErrorHandler(record_lost);
  });
}

XErrorTrap::XErrorTrap(Display* display) : display_(display) {
  install_x_error_handler();
  {
    std::lock_guard lock(traps_lock);
    traps()[display_] = {};
  }
  XSetIOErrorExitHandler(display_, keep_running, nullptr);
}

XErrorTrap::~XErrorTrap() {
  std::lock_guard lock(traps_lock);
  traps().erase(display_);
}

bool XErrorTrap::lost() const {
  std::lock_guard lock(traps_lock);
  return traps()[display_].lost;
}

std::string XErrorTrap::check() {
  if (lost()) return X_CONNECTION_LOST;
  XSync(display_, False);
  Recorded recorded;
  {
    std::lock_guard lock(traps_lock);
    auto& entry = traps()[display_];
    recorded = entry;
    entry = {};
    entry.lost = recorded.lost;
  }
  if (recorded.lost) return X_CONNECTION_LOST;
  if (!recorded.seen) return "";
  char text[256] = {};
  XGetErrorText(display_, recorded.error_code, text, sizeof text);
  return std::string(text) + " (X error " + std::to_string(recorded.error_code) + " on request " +
         std::to_string(recorded.request_code) + "." + std::to_string(recorded.minor_code) + ")";
}

}  // namespace orvi
