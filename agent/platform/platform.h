#pragma once
// The operating-system seam of the agent. Everything that touches the OS goes through a
// Platform: one back-end per OS is chosen in CMake and made by make_native_platform();
// tests construct others (for example a macOS-like platform over our fake frameworks).
//
// Life cycle: made once per process before the engine, outlives every engine, used from
// any thread (implementations keep no mutable state or guard it themselves).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/screen_grab.h"

namespace orvi {

// Synthesized pointer and keyboard input on the local desktop, in input coordinates (the
// space of CaptureArea). Buttons are named "left", "right" and "middle"; keys by the
// lower-case names of the agent's key table ("enter", "shift", "win", "home", ...) or by a
// single character ("v", "[", "é"). Opened by the input worker on first use and kept; used
// by one thread at a time. Errors (an unknown key name, a facility refusing an event) are
// std::runtime_error with a readable text.
class InputSynthesizer {
 public:
  virtual ~InputSynthesizer() = default;
  // Puts the pointer at (x, y) at once.
  virtual void move_to(int x, int y) = 0;
  // At the current pointer position.
  virtual void button_down(const std::string& button) = 0;
  virtual void button_up(const std::string& button) = 0;
  // Moves to (x, y) and clicks twice with `interval_s` between the clicks, so that the
  // system sees one double click. The default does it with the calls above.
  virtual void double_click(int x, int y, const std::string& button, double interval_s);
  // Turns the wheel at the current pointer position; positive is away from the user (the
  // content scrolls towards its beginning).
  virtual void wheel(int notches_up) = 0;
  virtual void key_down(const std::string& key) = 0;
  virtual void key_up(const std::string& key) = 0;
  // Types UTF-8 text character by character, also characters the keyboard layout lacks.
  virtual void type_text(const std::string& text) = 0;
};

// The system clipboard as text. Opened by the input worker on first use; used by one thread
// at a time.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The current text; "" when the clipboard is empty. Throws when it holds something that
  // is not text or cannot be read.
  virtual std::string get_text() = 0;
  // Replaces the content with `text` (UTF-8).
  virtual void set_text(const std::string& text) = 0;
  // Returns once an application has fetched the text last set, or after `timeout_s`.
  // Systems on which applications read a stored copy cannot tell and return at once.
  virtual void wait_until_fetched(double timeout_s) {}
};

// Where the configuration folder lies, by the system's own convention.
enum class ConfigLocation {
  home_config,          // ~/.config/orvi-farsee
  roaming_app_data,     // %APPDATA%\ORVI-Farsee
  application_support,  // ~/Library/Application Support/ORVI-Farsee
};

class Platform {
 public:
  virtual ~Platform() = default;

  // What the relay is told: "windows", "macos", "linux", another system's own name, or
  // "desktop". Only a value to report; what differs per system is asked of the calls below.
  virtual std::string name() const = 0;
  virtual std::string host_name() const = 0;
  virtual std::string os_version() const = 0;
  virtual std::string model() const = 0;

  // The desktop's conventions. The defaults are those of the X11 desktops and of any system
  // without a back-end of its own; the Windows and macOS back-ends give theirs. Key chords
  // are lists of key names for InputSynthesizer, pressed in order and released in reverse.
  virtual std::vector<std::string> paste_keys() const { return {"ctrl", "v"}; }
  // The controller's "back" and "home" buttons.
  virtual std::vector<std::string> back_keys() const { return {"command", "["}; }
  virtual std::vector<std::string> home_keys() const { return {"home"}; }
  // A drag move passes through a few intermediate pointer positions, for applications that
  // would otherwise see the pointer jump.
  virtual bool smooths_drag_moves() const { return false; }
  // The word for this kind of computer in a new device's default name ("ORVI Desktop box").
  virtual std::string device_label() const { return "Desktop"; }
  virtual ConfigLocation config_location() const { return ConfigLocation::home_config; }
  // Names such as CON or NUL are devices on this system and cannot name a received file.
  virtual bool reserves_device_file_names() const { return false; }

  // Privacy permissions. Where the system asks for them, sending input takes the
  // Accessibility trust and capturing the screen the screen-recording permission, both
  // answered by the probes below (the screen-permission modes of the command line use the
  // preflight and request calls); elsewhere both are always there and the probes are not
  // consulted.
  virtual bool asks_input_permission() const { return false; }
  virtual bool asks_screen_permission() const { return false; }
  // The host app may capture and send input for the agent (the host-bridge variables).
  virtual bool offers_host_bridge() const { return false; }

  // The privacy probes. std::nullopt when the system does not offer the call or the
  // call fails; platforms without them keep these defaults.
  virtual std::optional<bool> ax_is_process_trusted() const { return std::nullopt; }
  virtual std::optional<bool> ax_is_process_trusted_with_prompt() const { return std::nullopt; }
  virtual std::optional<bool> preflight_screen_capture() const { return std::nullopt; }
  virtual std::optional<bool> request_screen_capture() const { return std::nullopt; }

  // The generic screen-grab facility. Throws std::runtime_error when the screen cannot be
  // opened (no display, no permission).
  virtual std::unique_ptr<GrabContext> open_screen() const = 0;
  // The macOS main-display grab through Quartz; nullptr when the system lacks any of its
  // functions. Its grab ignores the area and returns the whole main display.
  virtual std::unique_ptr<GrabContext> open_quartz_capture() const { return nullptr; }

  // Input synthesis and the text clipboard; nullptr where the platform offers none (the
  // macOS platform has no clipboard of its own: text is typed there). Throw std::runtime_error when
  // the facility exists but cannot be opened now (no display).
  virtual std::unique_ptr<InputSynthesizer> open_input() const { return nullptr; }
  virtual std::unique_ptr<Clipboard> open_clipboard() const { return nullptr; }
};

std::unique_ptr<Platform> make_native_platform();

// The monitor a single screenshot or the capture loop uses: the first physical monitor,
// or the combined desktop when none is listed besides it.
CaptureArea primary_area(const std::vector<CaptureArea>& areas);

}  // namespace orvi
