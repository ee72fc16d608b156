#pragma once
// Screen content that changes on every paint, for timing grabs and encoding on realistic
// pixels: a scene larger than the screen (a page of text, a photograph, sensor noise, window
// chrome) held in a server-side pixmap and copied onto the root window at a new offset each
// paint, so that every pixel of the screen moves.
//
// One X connection of its own; used by one thread at a time (this process never calls
// XInitThreads, so that the timed Xlib calls carry no locking the agent does not pay).

#include <chrono>
#include <string>
#include <thread>

namespace orvi::bench {

class BusyScreen {
 public:
  explicit BusyScreen(const std::string& display);
  ~BusyScreen();
  BusyScreen(const BusyScreen&) = delete;
  BusyScreen& operator=(const BusyScreen&) = delete;

  // Shows the content of paint number `n` and returns once the server has drawn it.
  void paint(int n);

 private:
  void* display_ = nullptr;
  unsigned long pixmap_ = 0;
  void* gc_ = nullptr;
  int screen_width_ = 0;
  int screen_height_ = 0;
};

// Paints `screen` every `interval` on a thread of its own (then its only user) until the
// returned thread is stopped or destroyed.
std::jthread keep_painting(BusyScreen& screen, std::chrono::milliseconds interval);

}  // namespace orvi::bench
