/*
 * Keeps each held ID in three containers kept in step: a map from ID to its hold, and two ordered
 * sets keyed by time online and by end time. Evicting the shortest-online ID and expiring the
 * earliest-ending hold therefore each start at a set's first element.
 */
#include "relay/device_id_holds.h"

namespace orvi::relay {

std::size_t DeviceIdHolds::hold(const std::string& id, const CodeDigest& code,
                                Clock::duration online_for, Clock::time_point now) {
  if (hold_.count() <= 0 || capacity_ == 0) return 0;
  release(id);
  expire(now);
  std::size_t evicted = 0;
  while (holds_.size() >= capacity_) {
    auto shortest = by_online_time_.begin();
    if (shortest->first > online_for) return evicted;  // the newcomer is the least worth keeping
    // The ID is copied first, because release erases the very set entry that `shortest->second`
    // refers to.
    release(std::string(shortest->second));
    ++evicted;
  }
  const Hold h{code, now + hold_, online_for};
  holds_.emplace(id, h);
  by_online_time_.emplace(h.online_for, id);
  by_end_.emplace(h.until, id);
  return evicted;
}

const CodeDigest* DeviceIdHolds::find(const std::string& id, Clock::time_point now) const {
  auto it = holds_.find(id);
  if (it == holds_.end() || it->second.until <= now) return nullptr;
  return &it->second.code;
}

void DeviceIdHolds::release(const std::string& id) {
  auto it = holds_.find(id);
  if (it == holds_.end()) return;
  by_online_time_.erase({it->second.online_for, id});
  by_end_.erase({it->second.until, id});
  holds_.erase(it);
}

void DeviceIdHolds::expire(Clock::time_point now) {
  // The same copy is needed here: release removes the entry at by_end_.begin().
  while (!by_end_.empty() && by_end_.begin()->first <= now) {
    release(std::string(by_end_.begin()->second));
  }
}

}  // namespace orvi::relay
