#pragma once
// Throttles guessing of verification codes. Failures are counted per key (the relay uses one
// key per device ID and one per client address); after `free_failures` a key is locked out,
// and every further failure doubles the lock-out up to `max_lockout`. A six-digit code then
// takes years to find by trying, from any number of addresses, because the device key locks
// no matter where the guesses come from.
//
// Thread-safe; time is passed in so tests and the relay share one notion of "now".

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

#include "relay/config.h"

namespace orvi::relay {

class AdmissionGuard {
 public:
  using Clock = std::chrono::steady_clock;

  explicit AdmissionGuard(LockoutPolicy policy) : policy_(policy) {}

  // Remaining lock-out of the key; zero when it may try.
  milliseconds locked_for(const std::string& key, Clock::time_point now) const;
  // Counts a failure; returns the lock-out it starts (zero while failures are still free).
  milliseconds record_failure(const std::string& key, Clock::time_point now);
  void forget(const std::string& key);
  // Drops keys that are neither locked nor remembered any more.
  void prune(Clock::time_point now);
  std::size_t tracked() const;

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point last_failure;
    Clock::time_point locked_until;
  };
  bool stale(const Entry& e, Clock::time_point now) const;

  LockoutPolicy policy_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// The part of a client address that identifies one client for throttling: the whole IPv4
// address, the /64 prefix of an IPv6 address (one subscriber usually holds a whole /64).
std::string client_key(const std::string& address);

}  // namespace orvi::relay
