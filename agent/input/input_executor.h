#pragma once
// The input executor of one engine: runs a controller's input command from the frame the
// controller saw to the platform's synthesizer, and holds what input commands share (the
// synthesizer and clipboard, opened on first use and tried again after a failed opening; the
// drag state; the last pointer position this agent set).
//
// Callers: the input worker (agent::input), the WebRTC control channel, and close()/stop()
// through release_drag and end_gestures.
//
// Locks: input_lock_ serialises whole commands, so it is held across a swipe's pacing (which
// end_gestures cuts short) and the paste wait; the frame geometry lock, gesture_lock_ and the
// output lock of a log line are taken inside it. It is never taken inside another lock nor
// held across a send. gesture_lock_ guards the gesture epoch only.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/platform/platform.h"
#include "agent/stream/geometry.h"

namespace orvi {

class FrameAccounting;

class InputExecutor {
 public:
  // What the executor asks of the engine around it, with the input lock held.
  struct Hooks {
    // A drag started, moved or ended: frames are captured faster for a while.
    std::function<void()> enter_fast_frame_mode;
    // Under the input bridge the host app posts the events; the command goes to it with its
    // coordinates already scaled.
    std::function<void(const nlohmann::json& message, const std::string& action, int x, int y,
                       int x2, int y2, double duration_s, const std::string& button)>
        send_macos_input_bridge;
  };

  // `running` turning false ends a gesture in progress as end_gestures() does.
  InputExecutor(const Platform& platform, const FrameAccounting& frames,
                const std::atomic<bool>& running, Hooks hooks);
  InputExecutor(const InputExecutor&) = delete;
  InputExecutor& operator=(const InputExecutor&) = delete;

  // Runs one command; throws when it fails.
  void handle_input(const nlohmann::json& message);
  // Lets go of a button still held by a drag.
  void release_drag();
  // Asks a gesture in progress (a swipe) to end now with its button released.
  void end_gestures();

 private:
  // From here on, with input_lock_ held.
  void execute_input(const nlohmann::json& message);
  void move_pointer(const FrameGeometry& geometry, int x, int y, bool smooth);
  void mouse_down(const std::string& button);
  void mouse_up(const std::string& button);
  void click(const FrameGeometry& geometry, int x, int y, const std::string& button);
  void drag_to(Point from, Point to, const std::string& button, double duration_s);
  // Gestures in progress end early once end_gestures() has been called since `epoch`.
  std::uint64_t gesture_epoch() const;
  // Waits until `due`; false when the gesture begun at `epoch` is to end now.
  bool wait_for_gesture_step(std::uint64_t epoch, std::chrono::steady_clock::time_point due);
  void release_drag_locked();
  void hotkey(const std::vector<std::string>& keys);
  void press(const std::string& key);
  void press_home();
  // input/text_entry.cpp
  void input_text(const std::string& text);
  InputSynthesizer& synthesizer();
  Clipboard& clipboard();

  const Platform& platform_;
  const FrameAccounting& frames_;
  const std::atomic<bool>& running_;
  const Hooks hooks_;

  std::mutex input_lock_;
  std::unique_ptr<InputSynthesizer> synthesizer_;
  std::unique_ptr<Clipboard> clipboard_;
  bool dragging_ = false;
  std::string drag_button_ = "left";
  // The last position move_pointer set, not read back from the system.
  std::optional<Point> pointer_pos_;

  mutable std::mutex gesture_lock_;
  std::condition_variable gesture_changed_;
  // Counts end_gestures() calls; a gesture watches it while it paces itself.
  std::uint64_t gesture_epoch_ = 0;
};

}  // namespace orvi
