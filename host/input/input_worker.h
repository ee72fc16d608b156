#pragma once
// The host's input injection, as the shell sees it. The agent's output reader hands every
// input line here and goes on reading: commands are carried out in order on one thread of
// their own ("host::input"), so a long swipe never stalls the agent's output or its capture
// requests. A full queue drops the command, as the agent does.

#include <memory>
#include <string>

namespace orvi::host {

class InputWorker {
 public:
  virtual ~InputWorker() = default;
  // `command` is the JSON text after the input marker. Never blocks.
  virtual void post(std::string command) = 0;
  // Queued behind the pending commands: releases the button a drag still holds. Called when
  // the agent stops, ends or is replaced, and on quit.
  virtual void release_held_button() = 0;
};

// The system's event posting (CoreGraphics on macOS, XTest on Linux) and pasteboard.
std::unique_ptr<InputWorker> make_system_input_worker();

}  // namespace orvi::host
