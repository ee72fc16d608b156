#pragma once
// An X client that stands in for the applications on a test display: a full-screen
// override-redirect window with the keyboard focus that records the input it gets, and a
// clipboard user that can own CLIPBOARD with a text, read it, and paste it on Ctrl+V as an
// editor would.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvi::test {

struct XInputEvent {
  enum class Kind { button_press, button_release, motion, key_press, key_release, paste };
  Kind kind;
  int x = 0;  // root coordinates of the pointer
  int y = 0;
  unsigned int button = 0;    // 1 left, 2 middle, 3 right, 4 and 5 the wheel
  unsigned int state = 0;     // modifiers and buttons held when it happened
  unsigned long keysym = 0;   // as the keyboard mapping of the moment gives it for `state`
  unsigned long time_ms = 0;  // server time
  std::string text;           // what a paste received
};

class XInputRecorder {
 public:
  explicit XInputRecorder(const std::string& display);
  ~XInputRecorder();
  XInputRecorder(const XInputRecorder&) = delete;
  XInputRecorder& operator=(const XInputRecorder&) = delete;

  std::vector<XInputEvent> events() const;
  std::vector<XInputEvent> events(XInputEvent::Kind kind) const;
  void clear();
  // Waits until `done` holds for the events so far.
  bool wait_until(const std::function<bool(const std::vector<XInputEvent>&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool wait_for(XInputEvent::Kind kind, std::size_t count,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Takes CLIPBOARD with `text`, served as UTF8_STRING; in parts of `increment` bytes
  // through the INCR protocol when `increment` is not 0. Kept until another client takes it.
  void own_clipboard(const std::string& text, std::size_t increment = 0);
  bool owns_clipboard() const;
  // CLIPBOARD as UTF8_STRING; std::nullopt without an owner or an answer in time.
  std::optional<std::string> read_clipboard(
      std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace orvi::test
