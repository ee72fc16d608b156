// The Windows agent, cross-built with mingw-w64, under wine on a private X server against the
// real relay: its start-up, the GDI grab of a Win32 window of ours, input landing in that window,
// pushed files, trust from the system's root store, reconnecting and Ctrl-C. Skipped where wine
// or the cross-built programs are missing.

// gtest first: Xlib defines macros (None, Bool) that clash with its names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
// clang-format on

#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

#include "tests/relay/relay_fixture.h"
#include "tests/support/jpeg_picture.h"
#include "tests/support/test_ca.h"
#include "tests/windows/wine_session.h"

namespace orvi::test {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// A binary frame message: "ORVF1", the header's length (4 bytes, little-endian), the JSON
// header, the JPEG.
struct Frame {
  Json header;
  Decoded picture;
  std::chrono::steady_clock::time_point at;  // when it arrived
};
std::optional<Frame> parse_frame(const std::string& message) {
  if (message.size() < 9 || message.compare(0, 5, "ORVF1") != 0) return std::nullopt;
  std::uint32_t length = 0;
  for (int i = 3; i >= 0; --i) length = length << 8 | static_cast<unsigned char>(message[5 + i]);
  if (message.size() < 9 + length) return std::nullopt;
  Frame frame;
  frame.header = Json::parse(message.substr(9, length));
  auto picture = decode_jpeg(std::string_view(message).substr(9 + length));
  if (!picture) return std::nullopt;
  frame.picture = std::move(*picture);
  return frame;
}

// The four quadrants the test window paints: red, green / blue, white.
std::string quadrant_rects(int width, int height) {
  const int w = width / 2, h = height / 2;
  std::ostringstream s;
  s << "0,0," << w << "," << h << ",FF0000;" << w << ",0," << width - w << "," << h << ",00FF00;"
    << "0," << h << "," << w << "," << height - h << ",0000FF;" << w << "," << h << "," << width - w
    << "," << height - h << ",FFFFFF";
  return s.str();
}

class WindowsAgent : public RelayFixture {
 protected:
  static constexpr int SCREEN_W = 1600, SCREEN_H = 900;

  void configure(relay::RelayConfig& c) override {
    c.upload_dir = dir_ / "uploads";
    // Only the controller acknowledges frames.
    c.frame_ack_timeout = std::chrono::milliseconds(60'000);
  }

  void SetUp() override {
    programs_ = find_windows_programs();
    if (!programs_.missing.empty()) GTEST_SKIP() << programs_.missing;
    RelayFixture::SetUp();
    wine_ = std::make_unique<WineSession>(
        dir_.path(), programs_.prefix_template,
        std::to_string(SCREEN_W) + "x" + std::to_string(SCREEN_H) + "x24");
  }

  void TearDown() override {
    // What the agent said that the test did not read, to tell why a test failed.
    if (agent_ && HasFailure()) {
      for (int i = 0; i < 200; ++i) {
        auto line = agent_->next_line(200ms);
        if (!line) break;
        std::cerr << "agent: " << *line << "\n";
      }
    }
    agent_.reset();
    window_.reset();
    wine_.reset();
    RelayFixture::TearDown();
  }

  // The window of ours that paints the quadrants and writes down the input it gets; waits
  // until it is on the screen with the keyboard focus.
  void start_window(bool blink = false) {
    window_log_ = dir_ / "window.log";
    std::vector<std::string> args{"--log", WineSession::windows_path(window_log_), "--rects",
                                  quadrant_rects(SCREEN_W, SCREEN_H)};
    if (blink) args.push_back("--blink");
    window_ = wine_->start(programs_.test_window, args);
    ASSERT_TRUE(wait_for_window_line("ready", 60s)) << read_file(window_log_);
  }

  std::vector<std::string> window_lines() { return lines_of(read_file(window_log_)); }

  // The first line of the window's log starting with `prefix` after the first `skip` of them.
  std::optional<std::string> wait_for_window_line(const std::string& prefix,
                                                  std::chrono::milliseconds timeout = 10s,
                                                  std::size_t skip = 0) {
    std::optional<std::string> found;
    eventually(
        [&] {
          std::size_t seen = 0;
          for (const auto& line : window_lines()) {
            if (line.rfind(prefix, 0) == 0 && seen++ == skip) {
              found = line;
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }

  std::vector<std::string> window_lines_starting(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& line : window_lines()) {
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
  }

  // The agent against `server`, headless, its configuration in the test's folder; waits until
  // it is online.
  void start_agent(const std::string& server) {
    agent_ = wine_->start(programs_.agent, {"--server", server, "--nogui", "--config",
                                            WineSession::windows_path(dir_ / "agent.json")});
    auto id_line = agent_->wait_for_line("设备 ID: ", 60s);
    auto code_line = agent_->wait_for_line("验证码: ", 10s);
    ASSERT_TRUE(id_line && code_line);
    id_ = id_line->substr(id_line->find(": ") + 2);
    code_ = code_line->substr(code_line->find(": ") + 2);
    ASSERT_TRUE(agent_->wait_for_line("device online id=" + id_, 30s));
  }

  // An admitted controller of the agent, and the status the agent answered with.
  std::unique_ptr<RelayClient> admitted_controller(Json* status = nullptr) {
    // Frames as binary messages, the JPEG as the agent made it.
    auto c = RelayClient::connect(ws_url("/controller"));
    c->send_json({{"type", "hello-controller"},
                  {"deviceId", id_},
                  {"verificationCode", code_},
                  {"extensions", {"binary-frames"}}});
    auto admitted = c->wait_for("admitted", 10s);
    EXPECT_TRUE(admitted);
    auto s = c->wait_for("status", 20s);
    EXPECT_TRUE(s);
    if (status && s) *status = *s;
    return c;
  }

  // The next binary frame, acknowledged.
  std::optional<Frame> next_frame(RelayClient& c, bool acknowledge = true,
                                  std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = c.next(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!m) break;
      if (!m->binary) continue;
      auto frame = parse_frame(m->data);
      if (frame) frame->at = m->at;
      if (frame && acknowledge) {
        c.send_json({{"type", "frame-ack"}, {"frameId", frame->header["frameId"]}});
      }
      return frame;
    }
    return std::nullopt;
  }

  // Sends one command and waits for its successful reply.
  void input(RelayClient& c, Json message) {
    message["type"] = "input";
    message["inputId"] = std::to_string(++input_id_);
    c.send_json(message);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto reply = c.wait_for("input-result", 20s);
      ASSERT_TRUE(reply) << "no reply to " << message.dump();
      if ((*reply)["inputId"] != message["inputId"]) continue;
      ASSERT_EQ((*reply)["ok"], true) << reply->dump();
      return;
    }
  }

  WindowsPrograms programs_;
  std::unique_ptr<WineSession> wine_;
  std::unique_ptr<ChildProcess> window_;
  std::unique_ptr<ChildProcess> agent_;
  fs::path window_log_;
  std::string id_, code_;
  int input_id_ = 0;
};

TEST_F(WindowsAgent, ShowsItsIdentityInUtf8AndKeepsItUnderAChineseAppData) {
  const fs::path appdata = dir_ / "应用数据";
  fs::create_directories(appdata);
  // Wine gives each program the user's folders from the registry, whatever the Unix
  // environment says.
  const auto set = wine_->run("reg", {"add", "HKCU\\Volatile Environment", "/v", "APPDATA", "/t",
                                      "REG_SZ", "/d", WineSession::windows_path(appdata), "/f"});
  ASSERT_EQ(set.exit_code, 0) << set.out << set.err;
  const auto shown =
      wine_->run(programs_.agent, {"--show-id", "--server", "https://relay.example"});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  const auto lines = lines_of(shown.out);
  ASSERT_EQ(lines.size(), 5u) << shown.out;
  EXPECT_EQ(lines[0].rfind("ORVI Farsee", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("设备 ID: ", 0), 0u);
  EXPECT_EQ(lines[2].rfind("验证码: ", 0), 0u);
  EXPECT_EQ(lines[3], "服务器: https://relay.example");
  const fs::path config = appdata / "ORVI-Farsee" / "agent.json";
  EXPECT_EQ(lines[4], "配置文件: " + WineSession::windows_path(config));
  ASSERT_TRUE(fs::exists(config));
  const Json saved = Json::parse(read_file(config));
  EXPECT_EQ(lines[1], "设备 ID: " + saved["deviceId"].get<std::string>());

  // The same identity next time.
  const auto again = wine_->run(programs_.agent, {"--show-id"});
  ASSERT_EQ(again.exit_code, 0);
  EXPECT_EQ(lines_of(again.out)[1], lines[1]);

  const auto help = wine_->run(programs_.agent, {"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("--nogui"), std::string::npos);
  const auto wrong = wine_->run(programs_.agent, {"--no-such-option"});
  EXPECT_EQ(wrong.exit_code, 2);
  EXPECT_NE(wrong.err.find("error: "), std::string::npos) << wrong.err;
}

TEST_F(WindowsAgent, StreamsTheWindowItGrabsPacedByAcknowledgements) {
  ASSERT_NO_FATAL_FAILURE(start_window(true));
  ASSERT_NO_FATAL_FAILURE(start_agent(relay_->local_url()));
  Json status;
  auto c = admitted_controller(&status);
  EXPECT_EQ(status["platform"], "windows");

  // The wire picture is the screen scaled to 1280 pixels across, the window's quadrants on it
  // (the changing corner is far from the points looked at).
  auto frame = next_frame(*c);
  ASSERT_TRUE(frame);
  SCOPED_TRACE(frame->header.dump());
  EXPECT_EQ(frame->header["width"], 1280);
  EXPECT_EQ(frame->header["height"], 720);
  const Decoded& p = frame->picture;
  ASSERT_EQ(p.width, 1280);
  EXPECT_TRUE(near(p.at(320, 180), {255, 0, 0}));
  EXPECT_TRUE(near(p.at(960, 180), {0, 255, 0}));
  EXPECT_TRUE(near(p.at(320, 540), {0, 0, 255}));
  EXPECT_TRUE(near(p.at(960, 540), {255, 255, 255}));

  // The window changes a corner every 50 ms, so the relay passes every frame on. Acknowledged,
  // they keep coming.
  std::int64_t last_id = frame->header["frameId"];
  for (int i = 0; i < 5; ++i) {
    auto next = next_frame(*c);
    ASSERT_TRUE(next);
    EXPECT_GT(next->header["frameId"].get<std::int64_t>(), last_id);
    last_id = next->header["frameId"];
  }

  // Without acknowledgements two frames stay in flight and the agent waits: it sends nothing
  // more (the relay would have to skip it) until the older one is written off, 1.25 s after it
  // was sent. Timed from the second one's arrival, so a slow test thread cannot blur it.
  auto first = next_frame(*c, false);
  auto second = next_frame(*c, false);
  ASSERT_TRUE(first && second);
  const auto skipped = relay_->metrics().frames_skipped.load();
  std::this_thread::sleep_until(second->at + 600ms);
  EXPECT_EQ(relay_->metrics().frames_skipped.load(), skipped)
      << "the agent sent a third frame before any was acknowledged or written off";
  // Once written off, it tries again (the relay holds those back for this viewer).
  EXPECT_TRUE(eventually([&] { return relay_->metrics().frames_skipped.load() > skipped; }, 10s));
  EXPECT_FALSE(next_frame(*c, false, 100ms));
  // An acknowledgement lets the stream go on.
  c->send_json({{"type", "frame-ack"}, {"frameId", second->header["frameId"]}});
  EXPECT_TRUE(next_frame(*c, true, 10s));
}

TEST_F(WindowsAgent, InputLandsInAWin32Window) {
  ASSERT_NO_FATAL_FAILURE(start_window());
  ASSERT_NO_FATAL_FAILURE(start_agent(relay_->local_url()));
  auto c = admitted_controller();
  ASSERT_TRUE(next_frame(*c));  // the frame mapping is known: 1280×720 of 1600×900

  // A tap lands on the scaled point, and the X pointer is there too.
  input(*c, {{"action", "tap"}, {"x", 640}, {"y", 360}});
  EXPECT_EQ(wait_for_window_line("down left").value_or(""), "down left 800 450");
  EXPECT_EQ(wait_for_window_line("up left").value_or(""), "up left 800 450");
  {
    Display* x = XOpenDisplay(wine_->display().c_str());
    ASSERT_TRUE(x);
    Window root_return, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    XQueryPointer(x, DefaultRootWindow(x), &root_return, &child, &rx, &ry, &wx, &wy, &mask);
    XCloseDisplay(x);
    EXPECT_EQ(std::pair(rx, ry), std::pair(800, 450));
  }

  // A double tap is two clicks on one point; a right click is the right button.
  input(*c, {{"action", "doubleTap"}, {"x", 100}, {"y", 100}});
  EXPECT_EQ(wait_for_window_line("up left", 10s, 2).value_or(""), "up left 125 125");
  EXPECT_EQ(window_lines_starting("down left").size(), 3u);
  input(*c, {{"action", "rightClick"}, {"x", 200}, {"y", 200}});
  EXPECT_EQ(wait_for_window_line("up right").value_or(""), "up right 250 250");

  // A drag holds the button across commands; wine merges queued moves, so the last counts.
  input(*c, {{"action", "dragStart"}, {"x", 400}, {"y", 400}});
  input(*c, {{"action", "dragMove"}, {"x", 480}, {"y", 400}});
  input(*c, {{"action", "dragEnd"}, {"x", 560}, {"y", 480}});
  EXPECT_EQ(wait_for_window_line("down left", 10s, 3).value_or(""), "down left 500 500");
  EXPECT_EQ(wait_for_window_line("up left", 10s, 3).value_or(""), "up left 700 600");
  EXPECT_FALSE(window_lines_starting("move ").empty());

  // The wheel turns against deltaY, one notch per step.
  input(*c, {{"action", "scroll"}, {"deltaY", 3}});
  input(*c, {{"action", "scroll"}, {"deltaY", -2}});
  // Wine may join queued notches into one message: count notches, not messages.
  int down = 0, up = 0;
  const auto count_notches = [&] {
    down = up = 0;
    for (const auto& line : window_lines_starting("wheel ")) {
      const int delta = std::stoi(line.substr(6));
      (delta < 0 ? down : up) += std::abs(delta) / 120;
    }
    return down + up >= 5;
  };
  EXPECT_TRUE(eventually(count_notches, 10s)) << down << " down, " << up << " up";
  EXPECT_EQ(down, 3);
  EXPECT_EQ(up, 2);

  // Keys and chords: Shift+A gives a capital letter, Ctrl+Z its control character.
  input(*c, {{"action", "key"}, {"key", "A"}, {"modifiers", {"Shift"}}});
  EXPECT_TRUE(wait_for_window_line("char A"));
  input(*c, {{"action", "key"}, {"key", "Enter"}});
  EXPECT_TRUE(wait_for_window_line("char U+000D"));
  input(*c, {{"action", "key"}, {"key", "z"}, {"modifiers", {"Control"}}});
  EXPECT_TRUE(wait_for_window_line("char U+001A"));
}

TEST_F(WindowsAgent, ChineseTextIsPastedAndTheXClipboardComesBack) {
  ASSERT_NO_FATAL_FAILURE(start_window());
  ASSERT_NO_FATAL_FAILURE(start_agent(relay_->local_url()));
  auto c = admitted_controller();
  // The user's own clipboard text, owned by an X client: wine shares the X clipboard.
  const auto own = run_process("/bin/sh",
                               {"-c",
                                "printf '%s' '用户自己的 clipboard' | xclip -selection "
                                "clipboard -i >/dev/null 2>&1"},
                               {{"DISPLAY", wine_->display()}});
  ASSERT_EQ(own.exit_code, 0) << "xclip is missing? " << own.err;

  const std::string text = "你好，世界！Farsee 远程";
  input(*c, {{"action", "text"}, {"text", text}});
  EXPECT_EQ(wait_for_window_line("paste").value_or(""), "paste " + text);
  // The old text is back, on the X side too.
  std::string x_clipboard;
  EXPECT_TRUE(eventually(
      [&] {
        x_clipboard = run_process("/usr/bin/xclip", {"-selection", "clipboard", "-o"},
                                  {{"DISPLAY", wine_->display()}})
                          .out;
        return x_clipboard == "用户自己的 clipboard";
      },
      10s))
      << x_clipboard;
}

TEST_F(WindowsAgent, PushedFilesLandInTheProfilesDownloads) {
  ASSERT_NO_FATAL_FAILURE(start_agent(relay_->local_url()));
  auto c = controller_hello(id_, code_);
  auto admitted = c->wait_for("admitted", 10s);
  ASSERT_TRUE(admitted);
  const std::string token = (*admitted)["uploadToken"];

  std::mt19937 gen(11);
  std::string data(1 << 20, '\0');
  for (auto& ch : data) ch = static_cast<char>(gen() & 0xff);
  const fs::path folder = wine_->profile() / "Downloads" / "ORVI-Farsee";
  // The name as sent (URL-encoded), and where it must land: device names get a "_" first.
  const std::vector<std::pair<std::string, std::string>> names{
      {"%E6%8A%A5%E5%91%8A.bin", "报告.bin"}, {"CON", "_CON"}, {"aux.txt", "_aux.txt"}};
  for (const auto& [sent, saved_name] : names) {
    auto res = http_request("POST", http_url("/upload?name=" + sent),
                            {{"Authorization", "Bearer " + token}}, data);
    ASSERT_EQ(res.status, 200) << res.body;
    std::optional<Json> saved;
    for (int i = 0; i < 4 && !(saved && (*saved)["status"] != "downloading"); ++i) {
      saved = c->wait_for("file-transfer-status", 30s);
    }
    ASSERT_TRUE(saved);
    ASSERT_EQ((*saved)["status"], "saved") << saved->dump();
    EXPECT_EQ((*saved)["path"], "C:\\users\\" + wine_->profile().filename().string() +
                                    "\\Downloads\\ORVI-Farsee\\" + saved_name);
    const fs::path file = folder / saved_name;
    ASSERT_TRUE(fs::exists(file)) << (*saved)["path"];
    EXPECT_EQ(sha256_hex(read_file(file)), sha256_hex(data));
  }
}

TEST_F(WindowsAgent, TrustsTheRelayOnlyThroughTheSystemRootStore) {
  // A relay over TLS with a certificate from our test CA, which wine does not trust yet.
  TestCa ca;
  const PemPair server = ca.issue({"localhost"}, {"127.0.0.1"});
  std::ofstream(dir_ / "cert.pem") << server.cert_pem;
  std::ofstream(dir_ / "key.pem") << server.key_pem;
  std::ofstream(dir_ / "ca.pem") << ca.ca().cert_pem;
  relay_.reset();
  config_.tls_cert_file = dir_ / "cert.pem";
  config_.tls_key_file = dir_ / "key.pem";
  relay_ = std::make_unique<relay::RelayServer>(config_, clock_);
  relay_->start();
  const std::string url = relay_->local_url();
  ASSERT_EQ(url.rfind("https://", 0), 0u);

  agent_ = wine_->start(programs_.agent, {"--server", url, "--nogui", "--config",
                                          WineSession::windows_path(dir_ / "agent.json")});
  EXPECT_TRUE(agent_->wait_for_line("certificate verify failed", 60s));
  agent_->signal(SIGINT);
  agent_->wait(20s);
  agent_.reset();

  const auto added =
      wine_->run(programs_.trust_tool, {"add", WineSession::windows_path(dir_ / "ca.pem")});
  ASSERT_EQ(added.exit_code, 0) << added.out << added.err;
  ASSERT_NO_FATAL_FAILURE(start_agent(url));

  // Downloads (libcurl) trust the same store.
  ca_pem_ = ca.ca().cert_pem;
  auto c = controller_hello(id_, code_);
  auto admitted = c->wait_for("admitted", 10s);
  ASSERT_TRUE(admitted);
  auto res =
      http_request("POST", http_url("/upload?name=over-tls.txt"),
                   {{"Authorization", "Bearer " + (*admitted)["uploadToken"].get<std::string>()}},
                   "fetched over https", ca_pem_);
  ASSERT_EQ(res.status, 200) << res.body;
  std::optional<Json> status;
  do {
    status = c->wait_for("file-transfer-status", 30s);
  } while (status && (*status)["status"] == "downloading");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["status"], "saved") << status->dump();
}

TEST_F(WindowsAgent, ReconnectsAfterTheRelayRestartsAndStopsOnCtrlC) {
  ASSERT_NO_FATAL_FAILURE(start_agent(relay_->local_url()));
  const std::string url = relay_->local_url();
  const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  relay_.reset();
  config_.port = port;
  relay_ = std::make_unique<relay::RelayServer>(config_, clock_);
  relay_->start();
  EXPECT_TRUE(agent_->wait_for_line("device online id=" + id_, 60s));
  auto c = admitted_controller();

  agent_->signal(SIGINT);
  EXPECT_EQ(agent_->wait(20s), std::optional<int>(0));
  EXPECT_TRUE(c->wait_for("device-offline", 10s));
}

}  // namespace
}  // namespace orvi::test
