// Redis addresses as --redis takes them.

#include <gtest/gtest.h>

#include "relay/redis_client.h"

namespace orvi::test {
namespace {

TEST(RedisUrl, ReadsHostPortPasswordAndDatabase) {
  // Each case pairs a URL with the address it must yield. When absent, the port defaults to 6379
  // and the database to 0. The password runs from the first colon of the user part up to '@', so
  // "relay:pa:ss" yields "pa:ss". IPv6 brackets are removed.
  struct Case {
    const char* url;
    const char* host;
    int port;
    const char* password;
    int db;
  };
  const Case good[] = {
      {"redis://127.0.0.1", "127.0.0.1", 6379, "", 0},
      {"redis://redis.internal:6380", "redis.internal", 6380, "", 0},
      {"redis://:s3cret@10.0.0.2:6379/2", "10.0.0.2", 6379, "s3cret", 2},
      {"redis://relay:pa:ss@h/0", "h", 6379, "pa:ss", 0},
      {"redis://[::1]:7000", "::1", 7000, "", 0},
  };
  for (const auto& c : good) {
    auto a = relay::parse_redis_url(c.url);
    ASSERT_TRUE(a) << c.url;
    EXPECT_EQ(a->host, c.host) << c.url;
    EXPECT_EQ(a->port, c.port) << c.url;
    EXPECT_EQ(a->password, c.password) << c.url;
    EXPECT_EQ(a->db, c.db) << c.url;
    // where() must never contain the password. With no password, a control byte is searched for
    // instead, because finding an empty string always succeeds at position 0.
    EXPECT_EQ(a->where().find(c.password[0] ? c.password : "\x01"), std::string::npos);
  }
  // Refused: empty input, another scheme, no host, port 0, a port above 65535, a non-numeric port
  // or database, and an unclosed IPv6 bracket.
  for (const char* bad : {"", "http://h:6379", "redis://", "redis://h:0", "redis://h:70000",
                          "redis://h:port", "redis://h/x", "redis://[::1"}) {
    EXPECT_FALSE(relay::parse_redis_url(bad)) << bad;
  }
}

}  // namespace
}  // namespace orvi::test
