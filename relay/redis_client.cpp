#include "relay/redis_client.h"

#include <hiredis/hiredis.h>
#include <openssl/sha.h>
#include <poll.h>

#include <charconv>

#include "relay/secrets.h"

namespace orvi::relay {

namespace {

// Recurses into arrays; a nil reply or any other type keeps the default nil type with empty
// fields.
RedisReply copy_reply(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_INTEGER:
      out.type = RedisReply::Type::integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
      out.type = r->type == REDIS_REPLY_STRING   ? RedisReply::Type::string
                 : r->type == REDIS_REPLY_STATUS ? RedisReply::Type::status
                                                 : RedisReply::Type::error;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ARRAY:
      out.type = RedisReply::Type::array;
      for (std::size_t i = 0; i < r->elements; ++i)
        out.elements.push_back(copy_reply(r->element[i]));
      break;
    default:
      break;
  }
  return out;
}

timeval to_timeval(std::chrono::milliseconds ms) {
  // Splits milliseconds into seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
  return timeval{static_cast<time_t>(ms.count() / 1000),
                 static_cast<suseconds_t>((ms.count() % 1000) * 1000)};
}

std::string context_error(const redisContext* c) {
  // Falls back to a fixed text when there is no context or hiredis left its error text empty.
  return c && c->errstr[0] ? c->errstr : "connection lost";
}

}  // namespace

std::optional<RedisAddress> parse_redis_url(std::string_view url) {
  constexpr std::string_view scheme = "redis://";
  if (url.substr(0, scheme.size()) != scheme) return std::nullopt;
  std::string_view rest = url.substr(scheme.size());
  RedisAddress out;
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view user_info = rest.substr(0, at);
    auto colon = user_info.find(':');
    out.password =
        std::string(colon == std::string_view::npos ? user_info : user_info.substr(colon + 1));
    rest = rest.substr(at + 1);
  }
  // The database is whatever follows the first slash. "host/" keeps database 0, while "host/x" or
  // "host/-1" gives nothing.
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    std::string_view db = rest.substr(slash + 1);
    if (!db.empty()) {
      auto [p, ec] = std::from_chars(db.data(), db.data() + db.size(), out.db);
      if (ec != std::errc() || p != db.data() + db.size() || out.db < 0) return std::nullopt;
    }
    rest = rest.substr(0, slash);
  }
  std::string_view host = rest;
  std::string_view tail;
  // The bracketed form serves IPv6: "[::1]:6380" gives host "::1" and tail ":6380". Unbracketed
  // text splits at the last colon.
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(1, close - 1);
    tail = rest.substr(close + 1);
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    tail = rest.substr(colon);
  }
  if (!tail.empty()) {
    // Catches text after a closing bracket that is not a port, such as "[::1]x".
    if (tail.front() != ':') return std::nullopt;
    std::string_view port = tail.substr(1);
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
    // "host:" fails here because from_chars reads no digits from an empty port.
    if (ec != std::errc() || p != port.data() + port.size() || out.port < 1 || out.port > 65535) {
      return std::nullopt;
    }
  }
  if (host.empty()) return std::nullopt;
  out.host = std::string(host);
  return out;
}

RedisScript::RedisScript(std::string t) : text(std::move(t)) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  // The hex SHA-1 of the text is the name Redis gives a loaded script, which EVALSHA refers to.
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  sha1 = to_hex(digest, sizeof digest);
}

void RedisConnection::Free::operator()(redisContext* c) const {
  redisFree(c);
}

RedisConnection::RedisConnection(const RedisAddress& address, std::chrono::milliseconds timeout) {
  ctx_.reset(redisConnectWithTimeout(address.host.c_str(), address.port, to_timeval(timeout)));
  // hiredis can return a context with err set rather than null, so both cases throw. ctx_ is
  // already constructed at this point, so its deleter frees the context when the constructor
  // throws.
  if (!ctx_ || ctx_->err) throw RedisError(context_error(ctx_.get()));
  // The connect timeout covers only connecting; this applies the limit to each command's reads and
  // writes.
  if (redisSetTimeout(ctx_.get(), to_timeval(timeout)) != REDIS_OK) {
    throw RedisError(context_error(ctx_.get()));
  }
  if (!address.password.empty()) {
    auto r = command({"AUTH", address.password});
    // The error reply's text is not carried into the exception message.
    if (r.is_error()) throw RedisError("authentication refused");
  }
  if (address.db != 0) {
    auto r = command({"SELECT", std::to_string(address.db)});
    if (r.is_error()) throw RedisError("SELECT refused: " + r.str);
  }
}

RedisConnection::~RedisConnection() = default;

int RedisConnection::fd() const {
  return ctx_->fd;
}

RedisReply RedisConnection::command(const std::vector<std::string>& args) {
  // argv points into args, which must stay alive through the call. Explicit lengths let arguments
  // hold any bytes, NUL included.
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  auto* r = static_cast<redisReply*>(
      redisCommandArgv(ctx_.get(), static_cast<int>(argv.size()), argv.data(), lens.data()));
  // A null reply means the I/O failed or timed out. The error text comes from the context.
  if (!r) throw RedisError(context_error(ctx_.get()));
  RedisReply out = copy_reply(r);
  freeReplyObject(r);
  return out;
}

RedisReply RedisConnection::eval(const RedisScript& script, const std::vector<std::string>& keys,
                                 const std::vector<std::string>& args) {
  std::vector<std::string> argv{"EVALSHA", script.sha1, std::to_string(keys.size())};
  argv.insert(argv.end(), keys.begin(), keys.end());
  argv.insert(argv.end(), args.begin(), args.end());
  RedisReply r = command(argv);
  // rfind with position 0 tests for a prefix. The retry sends the same keys and args with the full
  // script text in place of the hash.
  if (r.is_error() && r.str.rfind("NOSCRIPT", 0) == 0) {
    argv[0] = "EVAL";
    argv[1] = script.text;
    r = command(argv);
  }
  return r;
}

void RedisConnection::send(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  if (redisAppendCommandArgv(ctx_.get(), static_cast<int>(argv.size()), argv.data(), lens.data()) !=
      REDIS_OK) {
    throw RedisError(context_error(ctx_.get()));
  }
  // Repeats until hiredis reports its output buffer fully written.
  int done = 0;
  while (!done) {
    if (redisBufferWrite(ctx_.get(), &done) != REDIS_OK)
      throw RedisError(context_error(ctx_.get()));
  }
}

std::optional<RedisReply> RedisConnection::receive(std::chrono::milliseconds timeout) {
  void* raw = nullptr;
  // Checks the replies already buffered by an earlier read first, so a reply that arrived with the
  // previous one does not wait on poll.
  if (redisGetReplyFromReader(ctx_.get(), &raw) != REDIS_OK) {
    throw RedisError(context_error(ctx_.get()));
  }
  if (!raw) {
    pollfd p{ctx_->fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (n < 0) throw RedisError("poll failed");
    // On a time-out nothing is consumed, and the connection remains usable for the next receive.
    if (n == 0) return std::nullopt;
    if (redisBufferRead(ctx_.get()) != REDIS_OK) throw RedisError(context_error(ctx_.get()));
    if (redisGetReplyFromReader(ctx_.get(), &raw) != REDIS_OK) {
      throw RedisError(context_error(ctx_.get()));
    }
    // Bytes arrived but not yet a whole reply; they stay buffered in the reader for the next call.
    if (!raw) return std::nullopt;
  }
  auto* r = static_cast<redisReply*>(raw);
  RedisReply out = copy_reply(r);
  freeReplyObject(r);
  return out;
}

}  // namespace orvi::relay
