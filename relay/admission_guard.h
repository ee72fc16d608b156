#pragma once
// Throttles guessing of verification codes. Failures are counted per key (the relay uses one
// key per device ID, "dev:…", and one per client address, "ip:…"); after `free_failures` a key
// is locked out, and every further failure doubles the lock-out up to `max_lockout`. A key is
// forgotten only `forget_after` past the end of its last lock-out, so an attacker who waits
// out the longest lock-out is still remembered and gets one guess per `max_lockout`, never a
// fresh set of free failures.
//
// On top of the keys, a relay-wide budget of wrong codes per minute: while it is spent, a wrong
// code locks its device and its address at once for the longest lock-out. Guessing on many
// devices in parallel then gets no free failures anywhere. The budget never refuses a right
// code by itself: a legitimate user is locked out only by wrong codes of their own address or
// against their own device, never because someone else spent the budget.
//
// Memory: device keys and address keys are kept in two books of at most `max_tracked_keys`
// each, so a scan over many addresses cannot push the device keys (the ones that bound
// guessing) out. A full book drops the entry that would be forgotten soonest anyway.
//
// Thread-safe. Time comes from the injected clock (`now()`) or is passed in, so tests and the
// relay share one notion of "now".

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "relay/config.h"

namespace orvi::relay {

class AdmissionGuard {
 public:
  using Clock = std::chrono::steady_clock;
  using TimeSource = std::function<Clock::time_point()>;

  explicit AdmissionGuard(LockoutPolicy policy, TimeSource clock = {});

  Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }
  const LockoutPolicy& policy() const { return policy_; }

  // Remaining lock-out of the key; zero when it may try.
  milliseconds locked_for(const std::string& key, Clock::time_point now) const;
  // Counts a failure of one key (for example an unknown device ID asked for from an address);
  // returns the lock-out it starts (zero while failures are still free). The relay-wide budget
  // is not touched.
  milliseconds record_failure(const std::string& key, Clock::time_point now);

  struct WrongCode {
    // The longer of the two lock-outs it started.
    milliseconds lockout{0};
    // This wrong code found the budget spent while it was not before: time for one warning.
    bool budget_ran_out = false;
    // This wrong code came over the budget.
    bool over_budget = false;
  };
  // A wrong code for `device_key` presented from `client_key`: takes one from the relay-wide
  // budget and counts a failure on both keys, at the longest lock-out when the budget is spent.
  WrongCode record_wrong_code(const std::string& client_key, const std::string& device_key,
                              Clock::time_point now);

  void forget(const std::string& key);
  // Drops keys whose memory has run out.
  void prune(Clock::time_point now);
  std::size_t tracked() const;

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point last_failure;
    Clock::time_point locked_until;
    // When the key is forgotten: forget_after past the later of the two above.
    Clock::time_point expires;
    // Locked at the longest lock-out because of a wrong code over the budget: every further
    // failure is too, until the key is forgotten.
    bool maxed = false;
  };
  struct Book {
    std::unordered_map<std::string, Entry> entries;
    // (expires, key), for pruning and for dropping the least useful entry of a full book.
    std::set<std::pair<Clock::time_point, std::string>> by_expiry;
  };

  Book& book_of(const std::string& key);
  const Book& book_of(const std::string& key) const;
  milliseconds fail(const std::string& key, Clock::time_point now, bool strict);
  void prune(Book& book, Clock::time_point now);
  // Refills the budget for the time passed; true when a wrong code may be taken from it.
  bool take_from_budget(Clock::time_point now);

  LockoutPolicy policy_;
  TimeSource clock_;
  mutable std::mutex mutex_;
  Book devices_;
  Book addresses_;
  double budget_ = 0;
  Clock::time_point budget_at_{};
  bool budget_spent_ = false;
};

// The throttling key of a device ID.
inline std::string device_key(const std::string& device_id) {
  return "dev:" + device_id;
}

// The part of a client address that identifies one client for throttling: the whole IPv4
// address, the /64 prefix of an IPv6 address (one subscriber usually holds a whole /64).
std::string client_key(const std::string& address);

// The client behind a connection: the peer, or, when the peer is a trusted proxy, the last
// address its X-Forwarded-For names.
std::string client_address(const RelayConfig& config, const std::string& peer,
                           std::string_view forwarded_for);

}  // namespace orvi::relay
