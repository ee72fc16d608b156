#pragma once
// A blocking Redis connection (hiredis) with time limits, for the cluster's shared state.
// Replies are copied into plain values at once, so no hiredis object outlives a call. Lua
// scripts run by their SHA-1 and are sent whole only when Redis does not know them yet (after
// a restart, for example).
//
// Not thread-safe: one connection per thread, or a lock around it (Cluster keeps one).

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct redisContext;

namespace orvi::relay {

struct RedisAddress {
  std::string host = "127.0.0.1";
  int port = 6379;
  std::string password;
  int db = 0;
  // host:port, for logs (never the password).
  std::string where() const { return host + ":" + std::to_string(port); }
};

// redis://[[user]:password@]host[:port][/db]; nothing when the text is not such an address.
std::optional<RedisAddress> parse_redis_url(std::string_view url);

struct RedisReply {
  enum class Type { nil, integer, string, status, error, array } type = Type::nil;
  long long integer = 0;
  std::string str;
  std::vector<RedisReply> elements;

  bool is_error() const { return type == Type::error; }
};

// The connection failed or timed out; it is unusable afterwards.
class RedisError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RedisScript {
  explicit RedisScript(std::string text);
  std::string text;
  std::string sha1;
};

class RedisConnection {
 public:
  // Connects, authenticates and selects the database; throws RedisError.
  RedisConnection(const RedisAddress& address, std::chrono::milliseconds timeout);
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // One command; an error reply comes back as such, a broken connection throws RedisError.
  RedisReply command(const std::vector<std::string>& args);
  RedisReply eval(const RedisScript& script, const std::vector<std::string>& keys,
                  const std::vector<std::string>& args);

  // Subscriber side: sends without waiting for the answer, and reads what has arrived within
  // `timeout` (nothing on time-out; the connection stays usable).
  void send(const std::vector<std::string>& args);
  std::optional<RedisReply> receive(std::chrono::milliseconds timeout);

  int fd() const;

 private:
  struct Free {
    void operator()(redisContext* c) const;
  };
  std::unique_ptr<redisContext, Free> ctx_;
};

}  // namespace orvi::relay
