#include <X11/Xlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "common/x11/x_display.h"
#include "agent/window/display.h"

namespace orvi {
namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

bool x_display_reachable() {
  // XOpenDisplay reads DISPLAY just as Qt's xcb plugin does.
  const XDisplayPtr display(XOpenDisplay(nullptr));
  return display != nullptr;
}

bool wayland_socket_present() {
  std::string name = env("WAYLAND_DISPLAY");
  if (name.empty()) name = "wayland-0";
  const std::string path = name.starts_with('/') ? name : env("XDG_RUNTIME_DIR") + "/" + name;
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

bool gui_display_available() {
  // QT_QPA_PLATFORM may name several plugins, tried in turn, each with ":arguments".
  const std::string platforms = env("QT_QPA_PLATFORM");
  if (platforms.empty()) return x_display_reachable();
  std::string_view rest = platforms;
  while (!rest.empty()) {
    const auto end = rest.find(';');
    const std::string_view entry = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::string_view name = entry.substr(0, entry.find(':'));
    if (name.empty()) continue;
    if (name == "xcb") {
      if (x_display_reachable()) return true;
    } else if (name.starts_with("wayland")) {
      if (wayland_socket_present()) return true;
    } else {
      // offscreen, minimal, vnc, eglfs, linuxfb: nothing to connect to beforehand.
      return true;
    }
  }
  return false;
}

}  // namespace orvi
