// The agent as the host app runs it: a child process on the macOS platform layer (over our fake
// frameworks) with the bridge variables, its standard input a pipe the test writes, its standard
// output and standard error one pipe the test reads, and a stand-in relay on loopback.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "common/bridge_lines.h"
#include "tests/support/process.h"
#include "tests/support/relay_messages.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_test_server.h"

namespace orvi {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::ChildProcess;
using test::Clock;
using test::WsTestServer;

// CPU time of every thread of a process so far, in nanoseconds.
std::int64_t cpu_ns(int pid) {
  std::int64_t total = 0;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "schedstat");
    std::int64_t ns = 0;
    if (in >> ns) total += ns;
  }
  return total;
}

class BridgeProcess : public ::testing::Test {
 protected:
  void TearDown() override {
    agent_.reset();
    relay_.reset();
    if (stdin_write_ >= 0) ::close(stdin_write_);
  }

  // Runs the agent with `stdin_fd` as its standard input (see test::ChildStdio).
  void start(std::optional<int> stdin_fd, std::size_t read_chunk = 4096) {
    const test::EnvChanges env = {
        {"HOME", dir_.path().string()},  {"ORVI_MAC_CAPTURE_BRIDGE", "1"},
        {"ORVI_MAC_INPUT_BRIDGE", "1"},  {"ORVI_MAC_SCREEN_TRUSTED", "1"},
        {"ORVI_MAC_INPUT_TRUSTED", "1"},
    };
    server_ = std::make_unique<WsTestServer>();
    agent_ = std::make_unique<ChildProcess>(
        MAC_BRIDGE_AGENT,
        std::vector<std::string>{"--nogui", "--config", (dir_ / "agent.json").string(), "--server",
                                 server_->url()},
        env, test::ChildStdio{stdin_fd, /*merge_stderr=*/true, read_chunk});
    relay_ = server_->connection(0);
    ASSERT_TRUE(relay_);
    ASSERT_TRUE(line_with("[agent] connected"));
  }

  // Runs the agent with a pipe the test writes as its standard input.
  void start_with_pipe(int flags = 0, std::size_t read_chunk = 4096) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | flags), 0);
    stdin_write_ = fds[1];
    start(fds[0], read_chunk);
    ::close(fds[0]);
  }

  void write(const std::string& bytes) {
    ASSERT_EQ(::write(stdin_write_, bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }

  // The next output line containing `needle`; every line read is kept in seen_.
  std::optional<std::string> line_with(const std::string& needle,
                                       std::chrono::milliseconds timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto line = agent_->next_line(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!line) return std::nullopt;
      seen_.push_back(*line);
      if (line->find(needle) != std::string::npos) return line;
    }
    return std::nullopt;
  }

  json next_of(const std::string& type) { return test::next_message_of(*relay_, type); }

  std::optional<std::string> next_binary() {
    for (auto m = relay_->next(10s); m; m = relay_->next(10s)) {
      if (m->binary) return m->data;
    }
    return std::nullopt;
  }

  test::TempDir dir_;
  std::unique_ptr<WsTestServer> server_;
  std::unique_ptr<ChildProcess> agent_;
  std::shared_ptr<WsTestServer::Connection> relay_;
  int stdin_write_ = -1;
  std::vector<std::string> seen_;
};

TEST_F(BridgeProcess, FramesAndInputRoundTripWithTheHostTexts) {
  start_with_pipe();
  const std::string url = server_->url();
  EXPECT_EQ(seen_.size() >= 2 ? seen_[seen_.size() - 2] : "",
            "[agent] connecting ws://" + url.substr(7) + "/ws");
  EXPECT_EQ(seen_.back(), "[agent] connected");
  relay_->send_text(R"({"type":"hello"})");
  const auto online = line_with("device online");
  ASSERT_TRUE(online);
  EXPECT_TRUE(online->starts_with("[agent] device online id=")) << *online;
  EXPECT_EQ(online->size(), std::string("[agent] device online id=").size() + 9);

  relay_->send_text(R"({"type":"control-request","sessionId":"c1","controllerCount":1})");
  ASSERT_EQ(line_with("__ORVI_CAPTURE__"), std::string(bridge::CAPTURE_START_LINE));
  const std::string jpeg("\xFF\xD8\x00\x0A JPEG \x0D\x0A\xFF\xD9", 13);
  write(bridge::frame_bytes_line({1280, 720, 1440, 900, 13, 42}) + "\n" + jpeg);
  const auto binary = next_binary();
  ASSERT_TRUE(binary);
  EXPECT_TRUE(binary->starts_with("ORVF1"));
  EXPECT_TRUE(binary->ends_with(jpeg));
  EXPECT_NE(binary->find(R"("frameId":1,"frameKind":"jpeg","width":1280)"), std::string::npos);

  relay_->send_text(R"({"type":"input","action":"tap","x":640,"y":360,"inputId":"t"})");
  EXPECT_EQ(next_of("input-result")["ok"], true);
  const auto input = line_with("__ORVI_INPUT__");
  ASSERT_TRUE(input);
  EXPECT_TRUE(
      input->starts_with(R"(__ORVI_INPUT__{"type":"input","action":"tap","x":720,"y":450,)"))
      << *input;

  // The failure lines the host app matches, from their real code paths.
  write("__ORVI_FRAME_BYTES__{\"bytes\":\"x\"}\n");
  EXPECT_EQ(line_with("[agent] bridge"),
            R"([agent] bridge binary frame failed: bytes is not a number: "x")");
  relay_->send_text(R"({"type":"input","action":"scroll","deltaY":"abc","inputId":"s"})");
  EXPECT_EQ(line_with("[agent] input failed"),
            R"([agent] input failed: deltaY is not a number: "abc")");
  relay_->send_text(R"({"type":"server-replaced"})");
  EXPECT_EQ(line_with("another client"), "[agent] another client replaced this device session");
  const auto closed = line_with("[agent] closed ");
  ASSERT_TRUE(closed);
  EXPECT_EQ(line_with("__ORVI_CAPTURE__"), std::string(bridge::CAPTURE_STOP_LINE));
}

// Started by hand, or by a host app that gives it no pipe, the agent must neither spin nor lose
// its relay connection, and must still stop at once.
TEST_F(BridgeProcess, AnyStandardInputIsQuietAndStopsCleanly) {
  struct Kind {
    const char* name;
    std::function<std::optional<int>()> open;
  };
  int keep = -1;  // the far side of a terminal or pipe, kept open while the agent runs
  const std::filesystem::path file = dir_ / "input.txt";
  std::ofstream(file) << "__ORVI_PERMISSION__{\"screen\":false}\nnot a line";
  const std::vector<Kind> kinds = {
      {"closed", [] { return std::optional<int>(-1); }},
      {"/dev/null", [] { return std::optional<int>(); }},
      {"a file", [&] { return std::optional<int>(::open(file.c_str(), O_RDONLY | O_CLOEXEC)); }},
      {"a terminal",
       [&] {
         keep = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
         grantpt(keep);
         unlockpt(keep);
         return std::optional<int>(::open(ptsname(keep), O_RDWR | O_NOCTTY | O_CLOEXEC));
       }},
      {"an empty non-blocking pipe",
       [&] {
         int fds[2];
         EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
         keep = fds[1];
         return std::optional<int>(fds[0]);
       }},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    seen_.clear();
    const auto fd = kind.open();
    start(fd);
    if (fd && *fd >= 0) ::close(*fd);
    ASSERT_EQ(next_of("hello-device")["type"], "hello-device");
    if (fd == -1) {
      // Standard input's number must not go to a descriptor of the agent's own, which the
      // reader would then take for the host app's input.
      EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(agent_->pid()) + "/fd/0"),
                "/dev/null");
    }
    // A second of a quiet agent: one that spins on its input burns all of it. Counted once
    // its start-up work (the video stack's key, made once beside the connection) is done:
    // a fifth of a second with next to no CPU.
    for (const auto until = Clock::now() + 10s; Clock::now() < until;) {
      const std::int64_t at = cpu_ns(agent_->pid());
      std::this_thread::sleep_for(200ms);
      if (cpu_ns(agent_->pid()) - at < 5'000'000) break;
    }
    const std::int64_t before = cpu_ns(agent_->pid());
    EXPECT_FALSE(relay_->next(1s)) << "nothing to say while nothing happens";
    const double cpu_ms = (cpu_ns(agent_->pid()) - before) / 1e6;
    EXPECT_LT(cpu_ms, 200) << "CPU in one quiet second";
    std::cout << "[ figure ] " << kind.name << ": " << cpu_ms << " ms CPU in 1 s\n";
    // Still connected, and still answering.
    relay_->send_text(R"({"type":"control-request","sessionId":"c1","controllerCount":1})");
    EXPECT_EQ(next_of("status")["type"], "status");
    if (kind.name == std::string("an empty non-blocking pipe")) {
      // In the middle of a frame's bytes.
      const std::string part = bridge::frame_bytes_line({2, 2, 2, 2, 5000, 0}) + "\nabc";
      ASSERT_EQ(::write(keep, part.data(), part.size()), static_cast<ssize_t>(part.size()));
    }
    const auto asked = Clock::now();
    agent_->signal(SIGTERM);
    EXPECT_EQ(agent_->wait(5s), 0);
    std::cout << "[ figure ] " << kind.name << ": exit "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count()
              << " ms after SIGTERM\n";
    // The engine wound down by itself rather than being cut off after the grace period.
    while (auto line = agent_->next_line(2s)) seen_.push_back(*line);
    for (const auto& line : seen_) {
      EXPECT_EQ(line.find("stopping took too long"), std::string::npos);
    }
    if (keep >= 0) ::close(keep);
    keep = -1;
    agent_.reset();
    relay_.reset();
    server_.reset();
  }
}

TEST_F(BridgeProcess, UnderHeavyTrafficEveryLineArrivesWhole) {
  start_with_pipe(0, /*read_chunk=*/7);
  relay_->send_text(R"({"type":"control-request","sessionId":"c1","controllerCount":1})");
  constexpr int kCommands = 400;
  std::vector<std::string> texts;
  for (int i = 0; i < kCommands; ++i) {
    texts.push_back(std::to_string(i) + ":" + std::string(1 + (i * 997) % 9000, 'a' + i % 26) +
                    "é文");
    relay_->send_text(json{{"type", "input"}, {"action", "text"}, {"text", texts.back()}}.dump());
  }
  // Frames and bad headers meanwhile: capture requests and failure lines from other threads.
  for (int i = 0; i < 50; ++i) {
    write(bridge::frame_bytes_line({2, 2, 2, 2, 3, 0}) + "\nabc");
    write("__ORVI_FRAME_BYTES__{bad}\n");
  }
  int inputs = 0;
  while (inputs < kCommands) {
    auto line = agent_->next_line(10s);
    ASSERT_TRUE(line) << "after " << inputs << " input lines";
    if (line->starts_with("__ORVI_INPUT__")) {
      const json command = json::parse(line->substr(14));
      ASSERT_EQ(command["text"], texts[inputs]) << "input line " << inputs;
      ++inputs;
    } else if (line->starts_with("__ORVI_CAPTURE__")) {
      EXPECT_TRUE(*line == bridge::CAPTURE_START_LINE || *line == bridge::CAPTURE_STOP_LINE)
          << *line;
    } else {
      EXPECT_TRUE(line->starts_with("[agent] ")) << line->substr(0, 200);
    }
  }
}

}  // namespace
}  // namespace orvi
