#pragma once
// The agent's input commands as system events: one command, the JSON text after the input
// marker, becomes mouse, wheel and key events posted through an EventPoster, and text goes in
// through the pasteboard and Command-V. Nothing is reported back: the agent has answered the
// controller when it wrote the line.
//
// Used by one thread at a time (the input worker's "host::input"); the pauses between the
// events of a command block that thread. dragButton is the only state kept between commands.

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/mac_events.h"

namespace orvi::host {

// The general pasteboard as plain text.
class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  virtual void clear() = 0;
  virtual void set_string(const std::string& text) = 0;
};

// Blocks the calling thread; tests record the pauses instead.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
void sleep_for_real(std::chrono::milliseconds pause);

class InputInjector {
 public:
  InputInjector(mac::EventPoster& poster, Pasteboard& pasteboard, Sleeper sleep = sleep_for_real);

  void executeInput(std::string_view command);

  void click(double x, double y, mac::MouseButton button);
  void scroll(std::int64_t deltaY);
  // The name lower-cased (ASCII), then looked up in the macOS key table.
  static std::optional<mac::KeyCode> keyCode(std::string_view name);
  // Unknown names add nothing.
  static mac::EventFlags modifierFlags(const std::vector<std::string>& names);
  // The last element is the key, the ones before it its modifiers.
  void hotkey(const std::vector<std::string>& keys);
  void pressKey(const std::string& key, const std::vector<std::string>& modifiers);
  void pasteText(const std::string& text);

  // A JSON number as it is; a string holding only a decimal number parsed; anything else 0.
  static double doubleValue(const nlohmann::json& value);
  // A JSON number truncated toward zero (saturated at the ends of the 64-bit range); a string
  // of an optional sign and decimal digits within that range parsed; anything else 0.
  static std::int64_t intValue(const nlohmann::json& value);

  mac::MouseButton dragButton() const { return drag_button_; }
  // Lets go of the button a dragStart still holds, where the drag was last; nothing without.
  void release_held_button();

 private:
  void mouse(mac::MouseEventType type, mac::Point at, mac::MouseButton button);
  void key_stroke(mac::KeyCode code, mac::EventFlags flags);
  void swipe(mac::Point from, mac::Point to, double duration_ms, mac::MouseButton button);

  mac::EventPoster& poster_;
  Pasteboard& pasteboard_;
  Sleeper sleep_;
  mac::MouseButton drag_button_ = mac::MouseButton::left;
  // Where a dragStart's button went down and is still held, moved by each dragMove.
  std::optional<mac::Point> held_at_;
};

}  // namespace orvi::host
