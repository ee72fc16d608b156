#pragma once
// The host's input injection, as the shell sees it. The agent's output reader hands every
// input line here and goes on reading: commands are carried out in order on one thread of
// their own ("host::input"), so a long swipe never stalls the agent's output or its capture
// requests. A full queue drops the command, as the agent does.
//
// Threads: post() and release_held_button() from any thread; the injector, its event poster
// and pasteboard only on "host::input". Closing (or destruction) drops the commands still
// waiting but carries out a pending release_held_button(), so that quitting never leaves a
// button down.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "host/input/input_injector.h"

namespace orvi::host {

class InputWorker {
 public:
  virtual ~InputWorker() = default;
  // `command` is the JSON text after the input marker. Never blocks.
  virtual void post(std::string command) = 0;
  // Queued behind the pending commands: releases the button a drag still holds. Called when
  // the agent stops, ends or is replaced, and on quit.
  virtual void release_held_button() = 0;
  // Ends the worker before the app exits: the commands still waiting are dropped, a release
  // already asked for is carried out, then the thread ends and closes its connections to the
  // system (the event poster, the pasteboard and the pasteboard's own thread). The app never
  // destroys its delegate, so without this they would still be running while the process
  // exits and its static objects are destroyed. Later commands are ignored. From one thread.
  // A worker without a thread of its own has nothing to end.
  virtual void close() {}
};

// The system's event posting (CoreGraphics on macOS, XTest on Linux) and pasteboard.
std::unique_ptr<InputWorker> make_system_input_worker();

// What the injector posts through, opened on the worker's thread at the first command. A
// poster that cannot be opened (nullptr, or an exception) drops that command; the next one
// tries again.
struct InjectionBackend {
  std::unique_ptr<mac::EventPoster> poster;
  std::unique_ptr<Pasteboard> pasteboard;
};
using BackendOpener = std::function<InjectionBackend()>;

// As many commands as the agent's own input queue holds.
inline constexpr std::size_t HOST_INPUT_QUEUE_CAPACITY = 512;

std::unique_ptr<InputWorker> make_input_worker(BackendOpener open, Sleeper sleep = sleep_for_real,
                                               std::size_t capacity = HOST_INPUT_QUEUE_CAPACITY);

}  // namespace orvi::host
