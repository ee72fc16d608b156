// Fuzz target for one relay message into the agent: parsing, field conversion and dispatch
// into an engine whose platform records input and has no screen, and whose messages go to a
// list instead of a connection. File transfers reach no network: every proxy is a closed
// local port. A marker input after the message shows that the input worker got through it.
// Every message the engine sends must be one JSON object, and each error text at most 400
// characters of valid UTF-8.

#include <unistd.h>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/desktop_agent.h"
#include "agent/core/output.h"
#include "agent/platform/utf8.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fuzz/fuzz_invariant.h"

namespace {

using json = nlohmann::json;

constexpr std::string_view MARKER_ID = "fuzz-marker";

using orvi::fuzz::fail;

// Code points of valid UTF-8, or -1.
long utf8_length(std::string_view text) {
  const std::u32string points = orvi::decode_utf8(text);
  return orvi::encode_utf8(points) == text ? static_cast<long>(points.size()) : -1;
}

struct Outbox {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> texts;
  bool marker_answered = false;

  bool take(std::string payload, bool binary) {
    if (binary) fail("the engine sends JSON only here");
    const json message = json::parse(payload, nullptr, false);
    if (!message.is_object() || !message.contains("type"))
      fail("a reply is a JSON object", payload);
    if (auto it = message.find("error"); it != message.end()) {
      if (!it->is_string()) fail("an error is a text", payload);
      const long length = utf8_length(it->get_ref<const std::string&>());
      if (length < 0) fail("an error text is valid UTF-8", payload);
      if (length > 400) fail("an error text is at most 400 characters", payload);
    }
    std::lock_guard lock(mutex);
    if (message.value("type", "") == "input-result" && message.value("inputId", "") == MARKER_ID) {
      marker_answered = true;
      changed.notify_all();
    }
    texts.push_back(std::move(payload));
    return true;
  }

  bool wait_marker(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return marker_answered; });
  }
};

struct Setup {
  Setup() {
    // Downloads go to a closed local port, received files to a folder of our own, lines nowhere.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY"}) {
      setenv(name, "http://127.0.0.1:9", 1);
    }
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    unsetenv("ORVI_MAC_CAPTURE_BRIDGE");
    receive_dir = std::filesystem::temp_directory_path() /
                  ("orvi-agent-message-fuzz-" + std::to_string(getpid()));
    orvi::set_line_sink([](std::string_view) {});
  }
  std::filesystem::path receive_dir;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup setup;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  Outbox outbox;
  orvi::test::FakePlatform platform;
  platform.input = std::make_shared<orvi::test::FakeInput>();
  orvi::AgentSettings settings;
  settings.receive_dir = setup.receive_dir;
  settings.timings.download_timeout_s = 2;
  settings.outbox = [&outbox](std::string payload, bool binary) {
    return outbox.take(std::move(payload), binary);
  };
  {
    orvi::DesktopAgent agent(orvi::test::offline_config(), platform, settings);
    agent.receive_message(text);
    agent.receive_message(R"({"type":"input","action":"tap","x":1,"y":1,"inputId":"fuzz-marker"})");
    // A swipe may take its time; cut it short rather than wait for it.
    if (!outbox.wait_marker(std::chrono::milliseconds(200))) {
      agent.end_gestures();
      if (!outbox.wait_marker(std::chrono::seconds(10))) fail("the input worker gets through");
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(setup.receive_dir, ignored);
  return 0;
}
