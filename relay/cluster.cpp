/*
 * Shares admission and device ownership among relay instances through Redis. The lock-out rules,
 * the relay-wide budget and the device records live in Lua scripts, each run atomically and timed
 * by Redis, so every instance uses one clock. Commands go over one connection held under mutex_
 * and pass through with_redis, which turns a lost connection into an empty result and marks the
 * cluster unavailable. The thread that start launches listens on this instance's events channel
 * for "replaced" messages and reconnects commands when needed. Each instance advertises its
 * internal URL under a key that lapses unless heartbeat renews it; stop deletes that key.
 */
#include "relay/cluster.h"

#include <pthread.h>

#include <charconv>
#include <cstdlib>
#include <stdexcept>

namespace orvi::relay {

namespace {

// Every script takes the time from Redis, so that all instances share one clock.
constexpr const char* NOW = R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local function num(v, default) if v then return tonumber(v) or default end return default end
)lua";

// One failure of a lock-out key; the same rule as AdmissionGuard::fail. The key expires when
// it is to be forgotten. ARGV[1..4]: free failures, first lock-out, longest lock-out, forget
// after (ms).
constexpr const char* FAIL = R"lua(
local free, initial, longest, forget =
  tonumber(ARGV[1]), tonumber(ARGV[2]), tonumber(ARGV[3]), tonumber(ARGV[4])
local function fail(key, strict)
  local e = redis.call('HMGET', key, 'failures', 'until', 'maxed')
  local failures = num(e[1], 0) + 1
  local locked = num(e[2], 0)
  local maxed = e[3] == '1' or strict
  local lockout = 0
  if maxed then
    lockout = longest
  elseif failures > free then
    lockout = initial
    local i = 1
    while i < failures - free and lockout < longest do
      lockout = lockout * 2
      i = i + 1
    end
    if lockout > longest then lockout = longest end
  end
  if lockout > 0 then locked = now + lockout end
  redis.call('HSET', key, 'failures', failures, 'until', locked, 'maxed', maxed and '1' or '0')
  redis.call('PEXPIREAT', key, math.max(now, locked) + forget)
  return lockout
end
)lua";

// Codes are compared without an early exit.
constexpr const char* SAME = R"lua(
local function same(a, b)
  if #a ~= #b then return false end
  local d = 0
  for i = 1, #a do d = bit.bor(d, bit.bxor(string.byte(a, i), string.byte(b, i))) end
  return d == 0
end
)lua";

// Built once, on the first call, and the same object is returned on every later call.
const RedisScript& locked_for_script() {
  // Returns the longest remaining lock-out over all keys given. A missing key or an ended lock-out
  // adds nothing, so the answer is never below 0.
  static const RedisScript s(std::string(NOW) + R"lua(
local wait = 0
for _, key in ipairs(KEYS) do
  local u = num(redis.call('HGET', key, 'until'), 0)
  if u - now > wait then wait = u - now end
end
return wait
)lua");
  return s;
}

const RedisScript& failure_script() {
  // One key, never strict: the relay-wide budget is left alone, as in the local record_failure.
  static const RedisScript s(std::string(NOW) + FAIL + "return fail(KEYS[1], false)\n");
  return s;
}

// KEYS: client key, device key, budget. ARGV[5]: wrong codes per minute (0: no budget).
// Returns {lock-out, budget ran out now, over budget}.
const RedisScript& wrong_code_script() {
  // The budget hash holds the tokens, the refill time and the spent flag, and a missing hash
  // starts full at now. Tokens are stored with tostring so that fractions survive. The hash
  // expires an hour after its last write; with a positive capacity it would have refilled within a
  // minute anyway.
  static const RedisScript s(std::string(NOW) + FAIL + R"lua(
local capacity = tonumber(ARGV[5])
local over, ran_out = 0, 0
if capacity > 0 then
  local b = redis.call('HMGET', KEYS[3], 'tokens', 'at', 'spent')
  local tokens = num(b[1], capacity)
  local at = num(b[2], now)
  local spent = b[3] == '1'
  if now > at then
    tokens = math.min(capacity, tokens + capacity * (now - at) / 60000)
    at = now
  end
  if tokens >= capacity then spent = false end
  if tokens < 1 then
    over = 1
    if not spent then ran_out = 1 end
    spent = true
  else
    tokens = tokens - 1
  end
  redis.call('HSET', KEYS[3], 'tokens', tostring(tokens), 'at', at, 'spent', spent and '1' or '0')
  redis.call('PEXPIRE', KEYS[3], 3600000)
end
local a = fail(KEYS[1], over == 1)
local d = fail(KEYS[2], over == 1)
return {math.max(a, d), ran_out, over}
)lua");
  return s;
}

// KEYS[1]: the device. ARGV: code digest, instance, connection, lease, hold (ms).
// Returns {1 registered | 0 bound to another code, previous instance, previous connection}.
const RedisScript& claim_script() {
  // A device ID bound to another code is refused and left unchanged. With the same code, a holder
  // whose lease has not ended comes back as the previous instance and connection. Either way, this
  // instance and connection then take the record. The expiry of lease + hold keeps the ID bound to
  // its code for the hold after the lease runs out.
  static const RedisScript s(std::string(NOW) + SAME + R"lua(
local lease, hold = tonumber(ARGV[4]), tonumber(ARGV[5])
local h = redis.call('HMGET', KEYS[1], 'code', 'inst', 'conn', 'until')
local previous, previous_conn = '', ''
if h[1] then
  if not same(h[1], ARGV[1]) then return {0, '', ''} end
  if h[2] and num(h[4], 0) > now then
    previous = h[2]
    previous_conn = h[3] or ''
  end
end
redis.call('HSET', KEYS[1], 'code', ARGV[1], 'inst', ARGV[2], 'conn', ARGV[3], 'until', now + lease)
redis.call('PEXPIRE', KEYS[1], lease + hold)
return {1, previous, previous_conn}
)lua");
  return s;
}

// KEYS[1]: the device. ARGV: connection, lease, hold. Returns 1 renewed, 0 held by another
// connection now, -1 unknown (Redis lost it).
const RedisScript& renew_script() {
  // A record without a code is gone from Redis, giving -1. If another connection is in 'conn',
  // this one has lost the device, giving 0. Otherwise the lease and the expiry move forward from
  // Redis's now.
  static const RedisScript s(std::string(NOW) + R"lua(
local h = redis.call('HMGET', KEYS[1], 'conn', 'code')
if not h[2] then return -1 end
if h[1] ~= ARGV[1] then return 0 end
redis.call('HSET', KEYS[1], 'until', now + tonumber(ARGV[2]))
redis.call('PEXPIRE', KEYS[1], tonumber(ARGV[2]) + tonumber(ARGV[3]))
return 1
)lua");
  return s;
}

// KEYS[1]: the device. ARGV: connection, hold. The ID stays bound to its code for the hold.
const RedisScript& release_script() {
  // Only the connection that holds the record may release it. A hold of 0 or less deletes the
  // record; otherwise the code stays bound and only the ownership fields go. It needs no clock, so
  // it has no NOW prefix.
  static const RedisScript s(R"lua(
if redis.call('HGET', KEYS[1], 'conn') ~= ARGV[1] then return 0 end
if tonumber(ARGV[2]) <= 0 then
  redis.call('DEL', KEYS[1])
else
  redis.call('HDEL', KEYS[1], 'inst', 'conn', 'until')
  redis.call('PEXPIRE', KEYS[1], ARGV[2])
end
return 1
)lua");
  return s;
}

// KEYS[1]: the device. ARGV[1]: the prefix of instance keys. Returns {state, instance, url}.
const RedisScript& locate_script() {
  // "online" needs both a live lease and the owning instance's URL key; that key lapses when the
  // instance stops renewing it. A record with a code but not both of these is "held".
  static const RedisScript s(std::string(NOW) + R"lua(
local h = redis.call('HMGET', KEYS[1], 'code', 'inst', 'until')
if not h[1] then return {'unknown', '', ''} end
if h[2] and num(h[3], 0) > now then
  local url = redis.call('GET', ARGV[1] .. h[2])
  if url then return {'online', h[2], url} end
end
return {'held', '', ''}
)lua");
  return s;
}

std::string device_record(const std::string& id) {
  return "orvi:dev:" + id;
}
std::string lock_record(const std::string& key) {
  return "orvi:lock:" + key;
}
const std::string INSTANCE_PREFIX = "orvi:inst:";
const std::string BUDGET = "orvi:budget";
std::string events_channel(const std::string& instance) {
  return "orvi:events:" + instance;
}

constexpr std::chrono::milliseconds COMMAND_TIMEOUT{500};
constexpr std::chrono::milliseconds RETRY_EVERY{500};
// The instance key lives more than three times the 900 ms that heartbeat waits between writes.
constexpr std::chrono::milliseconds INSTANCE_TTL{3000};
// A hop credential stamped further than this from the checker's wall clock, in either direction,
// is refused.
constexpr std::chrono::milliseconds HOP_MAX_AGE{30000};

// A script's answer, or an exception that is not about the connection.
RedisReply checked(RedisReply r) {
  // A script error becomes a logic_error, which with_redis logs without dropping the connection.
  if (r.is_error()) throw std::logic_error(r.str);
  return r;
}

long long integer_at(const RedisReply& r, std::size_t i) {
  // A reply of another shape, or one too short, is treated like a script error.
  if (r.type != RedisReply::Type::array || r.elements.size() <= i) {
    throw std::logic_error("unexpected reply");
  }
  return r.elements[i].integer;
}

std::string string_at(const RedisReply& r, std::size_t i) {
  if (r.type != RedisReply::Type::array || r.elements.size() <= i) {
    throw std::logic_error("unexpected reply");
  }
  return r.elements[i].str;
}

long long now_ms() {
  // Wall-clock time, not steady time, because hop credentials are stamped on one instance and
  // checked on another.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Cluster::Cluster(const RelayConfig& config, Metrics& metrics) : config_(config), metrics_(metrics) {
  auto address = parse_redis_url(config.cluster.redis_url);
  if (!address) throw std::invalid_argument("not a redis:// address: --redis");
  address_ = *address;
  instance_ = config.cluster.instance_id.empty() ? random_hex(4) : config.cluster.instance_id;
  // Every instance with the same secret derives the same hop key, so hops between them verify.
  hop_key_ = hmac_sha256_hex(config.cluster.secret, "orvi-relay cluster hop");
  use_cluster_code_key(config.cluster.secret);
}

Cluster::~Cluster() {
  stop();
}

void Cluster::start(std::string internal_url, Events events) {
  internal_url_ = std::move(internal_url);
  events_ = std::move(events);
  log_.info("joining",
            {{"instance", instance_}, {"redis", address_.where()}, {"url", internal_url_}});
  // A first try at once, so that a relay started beside a running Redis admits from the start
  // (and one that is not says so at once).
  available_ = true;
  // available_ is set first, so a failed connect logs its warning through went_down and a success
  // does not count as a recovery. heartbeat is therefore called here, since reconnect_commands
  // calls it only on a recovery.
  if (reconnect_commands()) heartbeat();
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "relay::cluster");
    subscriber_loop();
  });
}

void Cluster::stop() {
  {
    std::lock_guard lock(stop_mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  stop_cv_.notify_all();
  // The thread is joined first because it can reconnect and heartbeat, which would write the
  // instance key again after the DEL.
  if (thread_.joinable()) thread_.join();
  // Leave at once rather than when the address runs out.
  with_redis([&](RedisConnection& r) {
    return r.command({"DEL", INSTANCE_PREFIX + instance_}).integer;
  });
}

template <class F>
auto Cluster::with_redis(F&& f) -> std::optional<decltype(f(std::declval<RedisConnection&>()))> {
  // mutex_ is held for the whole call, so commands on the one connection never interleave.
  std::lock_guard lock(mutex_);
  if (!redis_) return std::nullopt;
  try {
    // A RedisError drops the connection and marks the cluster unavailable. A logic_error is logged
    // and keeps the connection. Both count in redis_errors and return empty; having no connection
    // at all also returns empty, but without counting.
    return f(*redis_);
  } catch (const RedisError& e) {
    redis_.reset();
    went_down(e.what());
  } catch (const std::logic_error& e) {
    log_.error("redis-script-failed", {{"error", e.what()}});
  }
  ++metrics_.redis_errors;
  return std::nullopt;
}

void Cluster::went_down(const std::string& error) {
  metrics_.redis_up = 0;
  // Warns only when the state changes from available to unavailable, so once per outage. Callers
  // hold mutex_.
  if (available_.exchange(false)) {
    log_.warn(
        "redis-unavailable",
        {{"redis", address_.where()}, {"error", error}, {"effect", "new admissions refused"}});
  }
}

bool Cluster::reconnect_commands() {
  std::unique_ptr<RedisConnection> fresh;
  try {
    // The connect happens outside mutex_, so other threads' commands do not wait on a slow
    // connect; meanwhile they find either the old connection or none.
    fresh = std::make_unique<RedisConnection>(address_, COMMAND_TIMEOUT);
  } catch (const RedisError& e) {
    std::lock_guard lock(mutex_);
    went_down(e.what());
    return false;
  }
  bool recovered = false;
  {
    std::lock_guard lock(mutex_);
    redis_ = std::move(fresh);
    recovered = !available_.exchange(true);
    metrics_.redis_up = 1;
    // Clearing the last beat lets the heartbeat below write at once instead of being throttled.
    last_heartbeat_ = {};
  }
  // heartbeat and the recovered event run after the lock is released, because heartbeat takes
  // mutex_ itself.
  if (recovered) {
    log_.info("redis-available", {{"redis", address_.where()}});
    heartbeat();
    if (events_.recovered) events_.recovered();
  }
  return true;
}

void Cluster::subscriber_loop() {
  const std::string channel = events_channel(instance_);
  auto stopping = [this] {
    std::lock_guard lock(stop_mutex_);
    return stopping_;
  };
  while (!stopping()) {
    try {
      // Each pass of the outer loop opens a fresh subscription connection. It is kept apart from
      // the command connection because a subscribed Redis connection accepts no ordinary commands.
      RedisConnection sub(address_, COMMAND_TIMEOUT);
      sub.send({"SUBSCRIBE", channel});
      if (!available_) reconnect_commands();
      while (!stopping()) {
        // receive returns after at most RETRY_EVERY, so stopping and a broken command connection
        // are both checked about twice a second.
        auto message = sub.receive(RETRY_EVERY);
        // The command connection may break on its own (a time-out) while this one stays.
        if (!available_) reconnect_commands();
        if (!message || message->type != RedisReply::Type::array || message->elements.size() != 3 ||
            message->elements[0].str != "message") {
          continue;
        }
        // "replaced {device ID} {connection}"
        const std::string& text = message->elements[2].str;
        auto first = text.find(' ');
        // Example: "replaced A c1 x" gives device ID "A" and connection "c1 x". The ID ends at the
        // second space and the connection runs to the end.
        auto second = text.find(' ', first + 1);
        if (text.rfind("replaced ", 0) != 0 || second == std::string::npos) continue;
        if (events_.replaced) {
          events_.replaced(text.substr(first + 1, second - first - 1), text.substr(second + 1));
        }
      }
    } catch (const RedisError&) {
      // Redis gone, most likely: a command shows it at once rather than at the next admission.
      with_redis([](RedisConnection& r) { return r.command({"PING"}).type; });
    }
    std::unique_lock lock(stop_mutex_);
    // Wakes at once when stop notifies; otherwise the loop retries after RETRY_EVERY.
    stop_cv_.wait_for(lock, RETRY_EVERY, [this] { return stopping_; });
  }
}

void Cluster::heartbeat() {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex_);
    if (now - last_heartbeat_ < std::chrono::milliseconds(900)) return;
    last_heartbeat_ = now;
  }
  with_redis([&](RedisConnection& r) {
    return checked(r.command({"SET", INSTANCE_PREFIX + instance_, internal_url_, "PX",
                              std::to_string(INSTANCE_TTL.count())}))
        .type;
  });
}

std::vector<std::string> Cluster::policy_args() const {
  const auto& p = config_.lockout;
  // The order is ARGV[1..5] of the scripts; failure_script reads only the first four.
  return {std::to_string(p.free_failures), std::to_string(p.initial_lockout.count()),
          std::to_string(p.max_lockout.count()), std::to_string(p.forget_after.count()),
          std::to_string(p.wrong_codes_per_minute)};
}

std::optional<milliseconds> Cluster::locked_for(const std::string& client_key,
                                                const std::string& device_key) {
  // Empty when Redis cannot be asked; otherwise the longer lock-out of the two keys, in
  // milliseconds.
  return with_redis([&](RedisConnection& r) {
    return milliseconds(
        checked(r.eval(locked_for_script(), {lock_record(client_key), lock_record(device_key)}, {}))
            .integer);
  });
}

std::optional<milliseconds> Cluster::record_failure(const std::string& key) {
  return with_redis([&](RedisConnection& r) {
    return milliseconds(
        checked(r.eval(failure_script(), {lock_record(key)}, policy_args())).integer);
  });
}

std::optional<AdmissionGuard::WrongCode> Cluster::record_wrong_code(const std::string& client_key,
                                                                    const std::string& device_key) {
  return with_redis([&](RedisConnection& r) {
    const auto reply =
        checked(r.eval(wrong_code_script(),
                       {lock_record(client_key), lock_record(device_key), BUDGET}, policy_args()));
    AdmissionGuard::WrongCode out;
    out.lockout = milliseconds(integer_at(reply, 0));
    out.budget_ran_out = integer_at(reply, 1) != 0;
    out.over_budget = integer_at(reply, 2) != 0;
    return out;
  });
}

std::optional<Cluster::Claim> Cluster::claim_device(const std::string& device_id,
                                                    const CodeDigest& code,
                                                    const std::string& connection) {
  return with_redis([&](RedisConnection& r) {
    // The code goes over as the hex of its digest, and the script compares it without an early
    // exit.
    const auto reply = checked(r.eval(claim_script(), {device_record(device_id)},
                                      {to_hex(code.data(), code.size()), instance_, connection,
                                       std::to_string(config_.cluster.device_lease.count()),
                                       std::to_string(config_.device_id_hold.count())}));
    Claim out;
    out.registered = integer_at(reply, 0) == 1;
    out.previous_instance = string_at(reply, 1);
    out.previous_connection = string_at(reply, 2);
    return out;
  });
}

std::optional<Cluster::Renewal> Cluster::renew_device(const std::string& device_id,
                                                      const std::string& connection) {
  return with_redis([&](RedisConnection& r) {
    const auto n = checked(r.eval(renew_script(), {device_record(device_id)},
                                  {connection, std::to_string(config_.cluster.device_lease.count()),
                                   std::to_string(config_.device_id_hold.count())}))
                       .integer;
    // 1 means renewed and 0 means held by another connection; anything else (-1) means the record
    // is gone.
    return n == 1 ? Renewal::renewed : n == 0 ? Renewal::lost : Renewal::missing;
  });
}

void Cluster::release_device(const std::string& device_id, const std::string& connection) {
  with_redis([&](RedisConnection& r) {
    return checked(r.eval(release_script(), {device_record(device_id)},
                          {connection, std::to_string(config_.device_id_hold.count())}))
        .integer;
  });
}

void Cluster::tell_replaced(const std::string& instance, const std::string& device_id,
                            const std::string& connection) {
  with_redis([&](RedisConnection& r) {
    return checked(r.command({"PUBLISH", events_channel(instance),
                              "replaced " + device_id + " " + connection}))
        .integer;
  });
}

std::optional<Cluster::Location> Cluster::locate(const std::string& device_id) {
  return with_redis([&](RedisConnection& r) {
    const auto reply =
        checked(r.eval(locate_script(), {device_record(device_id)}, {INSTANCE_PREFIX}));
    Location out;
    const std::string state = string_at(reply, 0);
    out.state = state == "online" ? Location::State::online
                : state == "held" ? Location::State::held
                                  : Location::State::unknown;
    out.instance = string_at(reply, 1);
    out.url = string_at(reply, 2);
    return out;
  });
}

std::optional<std::string> Cluster::instance_url(const std::string& instance) {
  auto url = with_redis([&](RedisConnection& r) {
    const auto reply = checked(r.command({"GET", INSTANCE_PREFIX + instance}));
    // A missing instance key comes back as a non-string reply, becomes empty here, and turns into
    // nothing below.
    return reply.type == RedisReply::Type::string ? reply.str : std::string();
  });
  if (!url || url->empty()) return std::nullopt;
  return url;
}

std::string Cluster::hop_credential(const std::string& client_address,
                                    std::string_view path) const {
  const std::string at = std::to_string(now_ms());
  const std::string mac = hmac_sha256_hex(
      hop_key_, instance_ + "\n" + at + "\n" + client_address + "\n" + std::string(path));
  return instance_ + " " + at + " " + client_address + " " + mac;
}

std::optional<std::string> Cluster::verify_hop(std::string_view credential,
                                               std::string_view path) const {
  std::string_view parts[4];
  for (int i = 0; i < 4; ++i) {
    auto space = credential.find(' ');
    // Exactly three spaces are required: each of the first three parts must end at one, and the
    // fourth may not contain one.
    if ((space == std::string_view::npos) != (i == 3)) return std::nullopt;
    parts[i] = credential.substr(0, space);
    credential = i == 3 ? std::string_view() : credential.substr(space + 1);
  }
  long long at = 0;
  auto [p, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), at);
  // The time must be a whole decimal integer with nothing after it.
  if (ec != std::errc() || p != parts[1].data() + parts[1].size()) return std::nullopt;
  const std::string expected =
      hmac_sha256_hex(hop_key_, std::string(parts[0]) + "\n" + std::string(parts[1]) + "\n" +
                                    std::string(parts[2]) + "\n" + std::string(path));
  if (!texts_equal(expected, parts[3])) return std::nullopt;
  // The age counts in either direction, so instances whose clocks differ by less than HOP_MAX_AGE
  // still accept each other's hops.
  if (std::llabs(now_ms() - at) > HOP_MAX_AGE.count()) return std::nullopt;
  return std::string(parts[2]);
}

}  // namespace orvi::relay
