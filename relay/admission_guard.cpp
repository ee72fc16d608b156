#include "relay/admission_guard.h"

#include <arpa/inet.h>

#include <algorithm>

namespace orvi::relay {

bool AdmissionGuard::stale(const Entry& e, Clock::time_point now) const {
  return e.locked_until <= now && now - e.last_failure >= policy_.forget_after;
}

milliseconds AdmissionGuard::locked_for(const std::string& key, Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.locked_until <= now) return milliseconds(0);
  // Round up so a client told "retry after" never comes back a moment too early.
  return std::chrono::ceil<milliseconds>(it->second.locked_until - now);
}

milliseconds AdmissionGuard::record_failure(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (entries_.size() >= policy_.max_tracked_keys && !entries_.count(key)) {
    // Under an address scan, forget what no longer matters before anything that does.
    for (auto it = entries_.begin(); it != entries_.end();) {
      it = stale(it->second, now) ? entries_.erase(it) : std::next(it);
    }
    if (entries_.size() >= policy_.max_tracked_keys) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(), [](auto& a, auto& b) {
        return a.second.locked_until < b.second.locked_until;
      });
      entries_.erase(oldest);
    }
  }
  Entry& e = entries_[key];
  if (e.failures > 0 && stale(e, now)) e = Entry{};
  ++e.failures;
  e.last_failure = now;
  const int over = e.failures - policy_.free_failures;
  if (over <= 0) return milliseconds(0);
  milliseconds lockout = policy_.initial_lockout;
  for (int i = 1; i < over && lockout < policy_.max_lockout; ++i) lockout *= 2;
  lockout = std::min(lockout, policy_.max_lockout);
  e.locked_until = now + lockout;
  return lockout;
}

void AdmissionGuard::forget(const std::string& key) {
  std::lock_guard lock(mutex_);
  entries_.erase(key);
}

void AdmissionGuard::prune(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = stale(it->second, now) ? entries_.erase(it) : std::next(it);
  }
}

std::size_t AdmissionGuard::tracked() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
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
    std::fill(std::begin(v6.s6_addr) + 8, std::end(v6.s6_addr), 0);
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &v6, buf, sizeof buf);
    return std::string("ip:") + buf + "/64";
  }
  return "ip:" + address;
}

}  // namespace orvi::relay
