// How long an optimal attacker needs to find a six-digit verification code against the relay's
// throttling, computed with the relay's own AdmissionGuard on an injected clock: the clock
// jumps from one allowed guess to the next, so centuries pass in seconds. Run by hand:
//
//   build/bench/relay/relay_guess_bench [--devices 10000]
//
// One device. The attacker has as many addresses as he wants, so only the device's own key
// limits him. Codes are tried without repeats, so the expected time is the mean of the times
// of guesses 1 to 10^6. Strategies: guess whenever allowed; or guess k times whenever allowed,
// wait until the relay has forgotten the device, and start again (k = 1 to 30). The best one
// is the attacker's.
//
// Many devices at once. Every device's code is drawn on its own. The attacker keeps a group of
// devices in rounds of k (the best k above) and spends the relay-wide budget on them, each
// guess timed to the budget's refill so that none of them comes over it; every other device
// he guesses whenever allowed, where each wrong code over the budget locks it for the longest
// lock-out. Group sizes around the one the budget can feed are tried; the best is reported.
// Expected time = integral of P(no code found by t) dt, P = product over devices of
// (1 - guesses so far / 10^6).
//
// Options: --devices N (10000), and --lockout-max, --lockout-forget (seconds) and
// --wrong-code-budget (per minute) to see what other settings would give.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <stdexcept>
#include <string>
#include <vector>

#include "relay/admission_guard.h"
#include "relay/config.h"

using orvi::relay::AdmissionGuard;
using orvi::relay::LockoutPolicy;
using Clock = AdmissionGuard::Clock;
using std::chrono::milliseconds;

namespace {

constexpr long kCodes = 1'000'000;
constexpr double kHour = 3600.0;
constexpr double kYear = 365.25 * 24 * kHour;

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::string human(double s) {
  char buf[64];
  if (s >= kYear)
    std::snprintf(buf, sizeof buf, "%.1f years", s / kYear);
  else if (s >= 2 * 24 * kHour)
    std::snprintf(buf, sizeof buf, "%.1f days", s / (24 * kHour));
  else
    std::snprintf(buf, sizeof buf, "%.1f hours", s / kHour);
  return buf;
}

struct OneDevice {
  int k = 0;  // 0: never waits to be forgotten
  double expected_s = 0;
  // Long-run guesses per hour (over the last quarter of the run).
  double per_hour = 0;
};

// One attacker against one device, with `k` guesses a round. The guard runs through the first
// kSimulated guesses; after them the schedule only repeats, so the rest follow at the rate of
// the second half of the simulated ones.
OneDevice one_device(const LockoutPolicy& policy, int k) {
  constexpr long kSimulated = 50'000;
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  auto t = t0;
  AdmissionGuard guard(policy, [&] { return t; });
  const std::string device = orvi::relay::device_key("ABCD-EFGH");
  double sum_s = 0;
  int in_round = 0;
  Clock::time_point half, last;
  long g = 0;
  // The clock's nanoseconds last 292 years; the simulated guesses stay well within.
  for (; g < kSimulated && seconds(t - t0) < 200 * kYear; ++g) {
    t += guard.locked_for(device, t);
    // Addresses in rotation: one is reused only long after the relay forgot it.
    const std::string address = "ip:198.51.100." + std::to_string(g % 64);
    if (guard.locked_for(address, t).count() > 0) {
      throw std::logic_error("the attacker's address was locked: give him more");
    }
    if (g == kSimulated / 2) half = t;
    last = t;
    sum_s += seconds(t - t0);
    const auto w = guard.record_wrong_code(address, device, t);
    if (k > 0 && ++in_round == k) {
      in_round = 0;
      t += w.lockout + policy.forget_after;
    }
  }
  if (g < kSimulated) return {k, 1e9 * kYear, 0};  // slower than anything worth reporting
  const double per_s = (g - 1 - kSimulated / 2) / seconds(last - half);
  const double rest = static_cast<double>(kCodes - g);
  sum_s += rest * seconds(last - t0) + rest * (rest + 1) / 2 / per_s;
  return {k, sum_s / kCodes, per_s * kHour};
}

struct Strategies {
  OneDevice best;         // the shortest expected time
  OneDevice best_rounds;  // the most guesses per hour among rounds of k
};

Strategies one_device_strategies(const LockoutPolicy& policy) {
  Strategies out;
  out.best = one_device(policy, 0);
  std::printf("  never waits:   %.3f guesses/h, expected %s\n", out.best.per_hour,
              human(out.best.expected_s).c_str());
  for (int k = 1; k <= 30; ++k) {
    auto r = one_device(policy, k);
    if (k <= 16 || k % 5 == 0) {
      std::printf("  rounds of %-2d   %.3f guesses/h, expected %s\n", k, r.per_hour,
                  human(r.expected_s).c_str());
    }
    if (r.expected_s < out.best.expected_s) out.best = r;
    if (r.per_hour > out.best_rounds.per_hour) out.best_rounds = r;
  }
  return out;
}

struct Many {
  std::size_t budget_group = 0;
  double expected_s = 0;
  long guesses = 0;
};

// `n` devices: the first `group` in rounds of `k` within the budget, the rest whenever allowed.
Many many_devices(const LockoutPolicy& policy, std::size_t n, std::size_t group, int k) {
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  auto t = t0;
  AdmissionGuard guard(policy, [&] { return t; });
  struct Device {
    std::string key;
    long guesses = 0;
    int in_round = 0;
  };
  std::vector<Device> devices(n);
  for (std::size_t d = 0; d < n; ++d) devices[d].key = "dev:" + std::to_string(d);

  using Due = std::pair<Clock::time_point, std::size_t>;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> free_for_all, budgeted;
  for (std::size_t d = 0; d < n; ++d) (d < group ? budgeted : free_for_all).push({t0, d});
  // A budgeted guess every refill of one wrong code, a millisecond late so it is surely there.
  const bool has_budget = policy.wrong_codes_per_minute > 0;
  const auto slot = has_budget
                        ? std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(60.0 / policy.wrong_codes_per_minute)) +
                              milliseconds(1)
                        : Clock::duration::zero();
  auto next_slot = t0 + slot;

  long address = 0;
  double log_p = 0, expected = 0;
  auto last = t0;
  long guesses = 0, over_budget_in_group = 0;
  while (log_p > -7.0) {
    std::size_t d;
    bool in_group;
    if (!budgeted.empty()) {
      next_slot = std::max(next_slot, budgeted.top().first);
    }
    if (!budgeted.empty() && (free_for_all.empty() || next_slot <= free_for_all.top().first)) {
      t = has_budget ? next_slot : budgeted.top().first;
      d = budgeted.top().second;
      budgeted.pop();
      next_slot += slot;
      in_group = true;
    } else {
      t = free_for_all.top().first;
      d = free_for_all.top().second;
      free_for_all.pop();
      in_group = false;
    }
    expected += std::exp(log_p) * seconds(t - last);
    last = t;
    Device& dev = devices[d];
    // The code is this guess with probability 1 / (codes not yet tried on this device).
    log_p += std::log1p(-1.0 / static_cast<double>(kCodes - dev.guesses));
    ++dev.guesses;
    ++guesses;
    const auto w = guard.record_wrong_code("ip:" + std::to_string(address++), dev.key, t);
    if (in_group && w.over_budget) ++over_budget_in_group;
    auto due = t + w.lockout;
    if (in_group && ++dev.in_round == k) {
      dev.in_round = 0;
      due += policy.forget_after;
    }
    (in_group ? budgeted : free_for_all).push({due, d});
  }
  // The tail, as if P kept falling at its average pace so far.
  const double elapsed = seconds(last - t0);
  expected += std::exp(log_p) * elapsed / -log_p;
  if (over_budget_in_group > guesses / 100) {
    std::fprintf(stderr, "warning: %ld budgeted guesses came over the budget\n",
                 over_budget_in_group);
  }
  return {group, expected, guesses};
}

void report(const char* title, const LockoutPolicy& policy, std::size_t n) {
  std::printf(
      "%s: after %d free wrong codes %.0f s, doubling to %.0f s; forgotten %.0f h after "
      "the last lock-out; relay-wide budget %d wrong codes/min\n",
      title, policy.free_failures, seconds(policy.initial_lockout), seconds(policy.max_lockout),
      seconds(policy.forget_after) / kHour, policy.wrong_codes_per_minute);
  std::printf(" one device, per strategy:\n");
  const Strategies one = one_device_strategies(policy);
  const OneDevice& best = one.best;
  std::printf(
      " ONE DEVICE: best strategy %s, expected time to find the code: %s\n",
      best.k == 0 ? "guess whenever allowed" : ("rounds of " + std::to_string(best.k)).c_str(),
      human(best.expected_s).c_str());

  // The group the budget can feed with rounds.
  const OneDevice& rounds = one.best_rounds;
  std::vector<std::size_t> groups;
  if (policy.wrong_codes_per_minute > 0) {
    const double fed = 60.0 * policy.wrong_codes_per_minute / rounds.per_hour;
    for (double f : {0.0, 0.5, 1.0, 1.5, 2.0}) {
      groups.push_back(std::min<std::size_t>(n, static_cast<std::size_t>(f * fed)));
    }
  } else {
    groups.push_back(n);  // no budget: every device in rounds, all at once
  }
  Many best_many;
  for (std::size_t g : groups) {
    auto m = many_devices(policy, n, g, rounds.k);
    std::printf("  %zu devices, %zu of them in rounds of %d on the budget: %s (%ld guesses)\n", n,
                g, rounds.k, human(m.expected_s).c_str(), m.guesses);
    if (best_many.expected_s == 0 || m.expected_s < best_many.expected_s) best_many = m;
  }
  std::printf(" %zu DEVICES AT ONCE: expected time to find the first code: %s\n\n", n,
              human(best_many.expected_s).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = 10'000;
  LockoutPolicy policy;
  for (int i = 1; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    if (has_value && std::strcmp(argv[i], "--devices") == 0) {
      n = std::strtoul(argv[++i], nullptr, 10);
    } else if (has_value && std::strcmp(argv[i], "--lockout-max") == 0) {
      policy.max_lockout = std::chrono::seconds(std::strtol(argv[++i], nullptr, 10));
    } else if (has_value && std::strcmp(argv[i], "--lockout-forget") == 0) {
      policy.forget_after = std::chrono::seconds(std::strtol(argv[++i], nullptr, 10));
    } else if (has_value && std::strcmp(argv[i], "--wrong-code-budget") == 0) {
      policy.wrong_codes_per_minute = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--devices N] [--lockout-max S] [--lockout-forget S] "
                   "[--wrong-code-budget PER_MINUTE]\n",
                   argv[0]);
      return 2;
    }
  }
  report("relay settings", policy, n);
  return 0;
}
