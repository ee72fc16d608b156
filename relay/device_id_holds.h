#pragma once
// Device IDs whose device left recently, each still bound to its code for a while, so that no
// one registers the ID with another code (and locks the real device out) while, say, a laptop
// sleeps. Codes are kept only as digests.
//
// Memory: at most `capacity` IDs. A full registry lets go first of the ID whose device had
// been online for the shortest time: a flood of throw-away registrations meant to push real
// IDs out would have to keep each of its connections online longer than the device it wants
// to squat.
//
// Not thread-safe: SharedState keeps it under its lock.

#include <chrono>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "relay/secrets.h"

namespace orvi::relay {

class DeviceIdHolds {
 public:
  using Clock = std::chrono::steady_clock;

  DeviceIdHolds(Clock::duration hold, std::size_t capacity) : hold_(hold), capacity_(capacity) {}

  // The device `id` left at `now` after `online_for` online. Returns how many other holds had
  // to go to make room.
  std::size_t hold(const std::string& id, const CodeDigest& code, Clock::duration online_for,
                   Clock::time_point now);
  // The code `id` is held for, while its hold lasts; null otherwise.
  const CodeDigest* find(const std::string& id, Clock::time_point now) const;
  void release(const std::string& id);
  void expire(Clock::time_point now);
  std::size_t size() const { return holds_.size(); }

 private:
  struct Hold {
    CodeDigest code;
    Clock::time_point until;
    Clock::duration online_for;
  };

  Clock::duration hold_;
  std::size_t capacity_;
  std::unordered_map<std::string, Hold> holds_;
  std::set<std::pair<Clock::duration, std::string>> by_online_time_;
  std::set<std::pair<Clock::time_point, std::string>> by_end_;
};

}  // namespace orvi::relay
