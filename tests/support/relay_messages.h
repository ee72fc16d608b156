#pragma once
// Reading the agent's messages as the relay gets them, in tests that play the relay.

#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/ws_test_server.h"

namespace orvi::test {

// The next text message of `type`, skipping others and binary frames; null when none comes
// within `timeout` of the one before.
inline nlohmann::json next_message_of(WsTestServer::Connection& relay, const std::string& type,
                                      Clock::duration timeout = std::chrono::seconds(10)) {
  for (auto m = relay.next(timeout); m; m = relay.next(timeout)) {
    if (m->binary) continue;
    nlohmann::json message = nlohmann::json::parse(m->data);
    if (message["type"] == type) return message;
  }
  return nlohmann::json();
}

}  // namespace orvi::test
