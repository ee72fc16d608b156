/*
 * Records what the injector does as text lines in one shared log, and tracks every event handle it
 * gives out so a test can count misuse. Each factory call allocates a Made holding its line,
 * registers the pointer in live_ under the mutex and returns it as an opaque Event. set_flags and
 * post act only on handles still in live_, and release erases a handle and deletes it. post, warp
 * and associate append through note, which wakes any thread blocked in wait_until.
 * RecordingPasteboard takes a callback, so it can write into the same log through note.
 */
#pragma once
// An in-process EventPoster for tests that run the injector on another thread (or millions of
// times): the same log lines as the fake framework library, under a lock, and a check that
// every event made is released exactly once and never used after.

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/mac_events.h"
#include "host/input/input_injector.h"

namespace orvi::test {

class RecordingPoster final : public mac::EventPoster {
 public:
  // The object behind each Event handle. flags_set tells "never set" apart from flags of 0, so
  // post adds the flags suffix only after set_flags.
  struct Made {
    std::string line;
    bool flags_set = false;
    mac::EventFlags flags = 0;
  };

  Event mouse_event(mac::MouseEventType type, mac::Point at, mac::MouseButton button) override {
    char line[96];
    // %g drops trailing zeros and truncates to 95 characters: type 1 at (10,20) with button 0
    // gives "mouse 1 (10,20) button 0".
    std::snprintf(line, sizeof line, "mouse %u (%g,%g) button %u", unsigned(type), at.x, at.y,
                  unsigned(button));
    return make(line);
  }
  Event keyboard_event(mac::KeyCode code, bool down) override {
    return make("key " + std::to_string(code) + (down ? " down" : " up"));
  }
  Event scroll_event(std::int32_t lines) override {
    return make("scroll " + std::to_string(lines));
  }
  // A handle that was released or never made counts one misuse and is left untouched.
  void set_flags(Event event, mac::EventFlags flags) override {
    if (!live(event)) return;
    auto* made = static_cast<Made*>(event);
    made->flags_set = true;
    made->flags = flags;
  }
  // These accept any handle and record nothing, so they add no line and count no misuse.
  void set_click_count(Event, std::int64_t) override {}
  void set_unicode_string(Event, const std::u16string&) override {}
  void post(Event event) override {
    if (!live(event)) return;
    const auto* made = static_cast<const Made*>(event);
    std::string line = made->line;
    if (made->flags_set) {
      char flags[32];
      // A key line with flags 0x20000 is posted as "key 0 down flags 0x20000"; without set_flags
      // the suffix is left off.
      std::snprintf(flags, sizeof flags, " flags 0x%llx",
                    static_cast<unsigned long long>(made->flags));
      line += flags;
    }
    note(line);
  }
  void release(Event event) override {
    std::lock_guard lock(mutex_);
    // A zero erase count means a double release or an unknown handle; returning before the delete
    // keeps it from being freed twice.
    if (live_.erase(event) == 0) {
      ++misuses_;
      return;
    }
    delete static_cast<Made*>(event);
  }
  void warp(mac::Point at) override {
    char line[64];
    std::snprintf(line, sizeof line, "warp (%g,%g)", at.x, at.y);
    note(line);
  }
  void associate(bool joined) override { note(joined ? "associate 1" : "associate 0"); }

  // Public so RecordingPasteboard's callback can log here. The lock is dropped before the notify,
  // so a woken waiter can take the mutex at once.
  void note(const std::string& line) {
    {
      std::lock_guard lock(mutex_);
      log_.push_back(line);
    }
    changed_.notify_all();
  }

  // Returns a copy taken under the lock, so the caller can read it while other threads keep
  // appending.
  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  // Events not released, plus releases and uses of events not live.
  int misuses() const {
    std::lock_guard lock(mutex_);
    // One event never released plus one release of an unknown handle gives 2.
    return misuses_ + static_cast<int>(live_.size());
  }
  // Only the log is emptied; live handles and the misuse count survive, so the leak check still
  // covers earlier steps.
  void clear() {
    std::lock_guard lock(mutex_);
    log_.clear();
  }

  template <class Rep, class Period>
  bool wait_until(const std::function<bool(const std::vector<std::string>&)>& done,
                  std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    // The predicate runs on the current log first and again after each notify, with the mutex
    // held, so done must not call log() or note on this object. The result is false if the timeout
    // passes with done still false.
    return changed_.wait_for(lock, timeout, [&] { return done(log_); });
  }

 private:
  // Allocated outside the lock; Made{line} leaves the flags unset.
  Event make(const std::string& line) {
    auto* made = new Made{line};
    std::lock_guard lock(mutex_);
    live_.insert(made);
    return made;
  }
  // Counts the misuse itself, so callers only need to return.
  bool live(Event event) {
    std::lock_guard lock(mutex_);
    if (live_.count(event)) return true;
    ++misuses_;
    return false;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> log_;
  // Handles are compared by address.
  std::set<Event> live_;
  int misuses_ = 0;
};

// Notes what the pasteboard is given into the same log.
class RecordingPasteboard final : public host::Pasteboard {
 public:
  explicit RecordingPasteboard(std::function<void(const std::string&)> note)
      : note_(std::move(note)) {}
  void clear() override { note_("pasteboard clear"); }
  void set_string(const std::string& text) override { note_("pasteboard \"" + text + "\""); }

 private:
  std::function<void(const std::string&)> note_;
};

}  // namespace orvi::test
