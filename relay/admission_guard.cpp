/*
 * Implements the lock-out book-keeping. A key's prefix chooses its book. Each book holds its
 * entries by key, and holds the same keys again in by_expiry, ordered by when they are forgotten;
 * the two must always change together. Public methods take the mutex, while fail, prune(Book&) and
 * take_from_budget expect it to be held already. client_key and client_address turn a connection
 * into the "ip:" key.
 */
#include "relay/admission_guard.h"

#include <arpa/inet.h>

#include <algorithm>

namespace orvi::relay {

AdmissionGuard::AdmissionGuard(LockoutPolicy policy, TimeSource clock)
    : policy_(policy), clock_(std::move(clock)) {
  budget_ = static_cast<double>(policy_.wrong_codes_per_minute);
  // The budget starts full, so the first minute allows the whole per-minute count of wrong codes.
  budget_at_ = now();
}

AdmissionGuard::Book& AdmissionGuard::book_of(const std::string& key) {
  // A starts-with test: any key without the "dev:" prefix is counted in the address book.
  return key.rfind("dev:", 0) == 0 ? devices_ : addresses_;
}

const AdmissionGuard::Book& AdmissionGuard::book_of(const std::string& key) const {
  return key.rfind("dev:", 0) == 0 ? devices_ : addresses_;
}

milliseconds AdmissionGuard::locked_for(const std::string& key, Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  const Book& book = book_of(key);
  auto it = book.entries.find(key);
  if (it == book.entries.end() || it->second.locked_until <= now) return milliseconds(0);
  // Round up so a client told "retry after" never comes back a moment too early.
  return std::chrono::ceil<milliseconds>(it->second.locked_until - now);
}

milliseconds AdmissionGuard::record_failure(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  return fail(key, now, false);
}

AdmissionGuard::WrongCode AdmissionGuard::record_wrong_code(const std::string& client_key,
                                                            const std::string& device_key,
                                                            Clock::time_point now) {
  std::lock_guard lock(mutex_);
  WrongCode out;
  out.over_budget = !take_from_budget(now);
  // budget_ran_out is true only for the wrong code that first finds the budget spent;
  // budget_spent_ then stays set until take_from_budget sees the budget full again.
  out.budget_ran_out = out.over_budget && !budget_spent_;
  if (out.over_budget) budget_spent_ = true;
  out.lockout =
      std::max(fail(client_key, now, out.over_budget), fail(device_key, now, out.over_budget));
  return out;
}

bool AdmissionGuard::take_from_budget(Clock::time_point now) {
  const auto capacity = static_cast<double>(policy_.wrong_codes_per_minute);
  if (capacity <= 0) return true;  // no relay-wide budget
  if (now > budget_at_) {
    // Example: 10 per minute, 2.0 left, and 30 seconds since the last refill give 2 + 10 × 30 / 60
    // = 7, capped at 10. A time at or before budget_at_ refills nothing.
    const std::chrono::duration<double> passed = now - budget_at_;
    budget_ = std::min(capacity, budget_ + capacity * passed.count() / 60.0);
    budget_at_ = now;
  }
  // A quiet spell long enough to refill it all ends the attack as far as the log goes.
  if (budget_ >= capacity) budget_spent_ = false;
  if (budget_ < 1.0) return false;
  budget_ -= 1.0;
  return true;
}

milliseconds AdmissionGuard::fail(const std::string& key, Clock::time_point now, bool strict) {
  Book& book = book_of(key);
  auto it = book.entries.find(key);
  // An entry past its expiry starts over as if it were new, with zero failures and no maxed flag.
  if (it != book.entries.end() && it->second.expires <= now) {
    book.by_expiry.erase({it->second.expires, key});
    book.entries.erase(it);
    it = book.entries.end();
  }
  if (it == book.entries.end()) {
    if (book.entries.size() >= policy_.max_tracked_keys) prune(book, now);
    if (book.entries.size() >= policy_.max_tracked_keys && !book.by_expiry.empty()) {
      // Under a scan, drop what would be forgotten soonest anyway.
      book.entries.erase(book.by_expiry.begin()->second);
      book.by_expiry.erase(book.by_expiry.begin());
    }
    it = book.entries.emplace(key, Entry{}).first;
  } else {
    // The set is ordered by expiry, so the pair is taken out before expires changes and is put
    // back with the new value below.
    book.by_expiry.erase({it->second.expires, key});
  }

  Entry& e = it->second;
  ++e.failures;
  e.last_failure = now;
  e.maxed = e.maxed || strict;
  milliseconds lockout{0};
  if (e.maxed) {
    lockout = policy_.max_lockout;
  } else if (const int over = e.failures - policy_.free_failures; over > 0) {
    lockout = policy_.initial_lockout;
    // Example: 3 free failures, a 1 s first lock-out and a 60 s longest lock-out. The 4th failure
    // locks for 1 s, the 5th for 2 s and the 6th for 4 s. The loop stops once it reaches the
    // longest lock-out, so the doubling cannot overflow, and min caps the result.
    for (int i = 1; i < over && lockout < policy_.max_lockout; ++i) lockout *= 2;
    lockout = std::min(lockout, policy_.max_lockout);
  }
  if (lockout.count() > 0) e.locked_until = now + lockout;
  e.expires = std::max(e.last_failure, e.locked_until) + policy_.forget_after;
  book.by_expiry.emplace(e.expires, key);
  return lockout;
}

void AdmissionGuard::forget(const std::string& key) {
  std::lock_guard lock(mutex_);
  Book& book = book_of(key);
  auto it = book.entries.find(key);
  if (it == book.entries.end()) return;
  book.by_expiry.erase({it->second.expires, key});
  book.entries.erase(it);
}

void AdmissionGuard::prune(Book& book, Clock::time_point now) {
  while (!book.by_expiry.empty() && book.by_expiry.begin()->first <= now) {
    book.entries.erase(book.by_expiry.begin()->second);
    book.by_expiry.erase(book.by_expiry.begin());
  }
}

void AdmissionGuard::prune(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  prune(devices_, now);
  prune(addresses_, now);
}

std::size_t AdmissionGuard::tracked() const {
  std::lock_guard lock(mutex_);
  return devices_.entries.size() + addresses_.entries.size();
}

std::string client_key(const std::string& address) {
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    // An IPv4 client seen through a dual-stack socket is still one IPv4 address.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      char buf[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &v6.s6_addr[12], buf, sizeof buf);
      return std::string("ip:") + buf;
    }
    // Zeroing the last 8 bytes keeps only the /64 prefix: 2001:db8:1:2:3:4:5:6 becomes
    // "ip:2001:db8:1:2::/64".
    std::fill(std::begin(v6.s6_addr) + 8, std::end(v6.s6_addr), 0);
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &v6, buf, sizeof buf);
    return std::string("ip:") + buf + "/64";
  }
  // Text that does not parse as IPv6, plain IPv4 included, is used as it stands.
  return "ip:" + address;
}

namespace {

bool valid_ip(const std::string& text) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace

std::string client_address(const RelayConfig& config, const std::string& peer,
                           std::string_view forwarded_for) {
  if (forwarded_for.empty() ||
      std::find(config.trusted_proxies.begin(), config.trusted_proxies.end(), peer) ==
          config.trusted_proxies.end()) {
    // The peer must match an entry of trusted_proxies as an exact string.
    return peer;
  }
  // The proxy appends the address it saw; anything before it is the client's own say-so.
  auto comma = forwarded_for.rfind(',');
  std::string_view last =
      comma == std::string_view::npos ? forwarded_for : forwarded_for.substr(comma + 1);
  while (!last.empty() && last.front() == ' ') last.remove_prefix(1);
  while (!last.empty() && last.back() == ' ') last.remove_suffix(1);
  std::string candidate(last);
  return valid_ip(candidate) ? candidate : peer;
}

}  // namespace orvi::relay
