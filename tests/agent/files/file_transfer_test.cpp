// File reception through the real engine: a stand-in relay sends `file-transfer`, a real
// HTTP(S) server on loopback serves (or mangles) the content, and the test looks at the
// statuses on the wire, the standard-output lines and the files on disk.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "agent/core/desktop_agent.h"
#include "agent/files/file_transfer.h"
#include "tests/fakes/fake_platform.h"
#include "tests/support/http_test_server.h"
#include "tests/support/line_recorder.h"
#include "tests/support/running_agent.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/ws_test_server.h"

namespace orvi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using test::Clock;
using test::HttpReply;
using test::HttpTestServer;
using test::ScopedEnv;
using test::sha256_hex;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

json announce(const std::string& name, const std::string& content, const std::string& url) {
  return {
      {"fileName", name}, {"size", content.size()}, {"sha256", sha256_hex(content)}, {"url", url}};
}

struct Status {
  std::string raw;
  json body;
};

class FileTransfer : public ::testing::Test {
 protected:
  void start_agent(test::Conventions desktop = {}, double download_timeout_s = 60.0) {
    auto platform = std::make_unique<test::FakePlatform>();
    platform->conventions = std::move(desktop);
    AgentSettings s = AgentSettings::from_environment();
    s.receive_dir = folder_;
    s.timings.download_timeout_s = download_timeout_s;
    agent_.emplace(ws_.url(), s, std::move(platform));
    conn_ = ws_.connection(0);
    ASSERT_TRUE(conn_);
    auto hello = conn_->next();
    ASSERT_TRUE(hello);
    ASSERT_EQ(json::parse(hello->data)["type"], "hello-device");
  }

  void push(const std::string& id, json fields) {
    fields["type"] = "file-transfer";
    if (!id.empty()) fields["transferId"] = id;
    conn_->send_text(fields.dump());
  }

  // Every status of `id`, in order, once one of them is final (or the deadline passes).
  std::vector<Status> finished(const std::string& id, Clock::duration timeout = 30s) {
    const auto deadline = Clock::now() + timeout;
    const auto done = [&] {
      for (const auto& s : statuses_[id]) {
        if (s.body["status"] != "downloading") return true;
      }
      return false;
    };
    while (!done() && Clock::now() < deadline) {
      auto m = conn_->next(deadline - Clock::now());
      if (!m) break;
      json body = json::parse(m->data);
      if (body["type"] != "file-transfer-status") continue;
      const std::string transfer = body["transferId"];
      order_.push_back(transfer);
      statuses_[transfer].push_back({m->data, std::move(body)});
    }
    return statuses_[id];
  }

  std::string saved_path(const std::string& id) {
    const auto s = finished(id);
    if (s.size() != 2 || s[1].body["status"] != "saved") {
      ADD_FAILURE() << id << " was not saved: " << (s.empty() ? "no status" : s.back().raw);
      return "";
    }
    return s[1].body["path"];
  }

  void expect_failed(const std::string& id, const std::string& error, bool exact = true) {
    const auto s = finished(id);
    ASSERT_EQ(s.size(), 2u) << id;
    EXPECT_EQ(s[0].body["status"], "downloading") << id;
    const json& last = s[1].body;
    EXPECT_EQ(last["status"], "failed") << id;
    EXPECT_EQ(last["path"], "") << id;
    EXPECT_EQ(last["bytes"], 0) << id;
    const std::string text = last["error"];
    if (exact) {
      EXPECT_EQ(text, error) << id;
    } else {
      EXPECT_NE(text.find(error), std::string::npos) << id << ": " << text;
    }
    EXPECT_FALSE(lines_.matching("[agent] file transfer failed: " + text).empty()) << id;
  }

  test::LineRecorder lines_;
  test::TempDir dir_;
  const fs::path folder_ = dir_ / "home" / "Downloads" / "ORVI-Farsee";
  HttpTestServer http_;
  test::WsTestServer ws_;
  std::optional<test::RunningAgent> agent_;
  std::shared_ptr<test::WsTestServer::Connection> conn_;
  std::map<std::string, std::vector<Status>> statuses_;
  std::vector<std::string> order_;
};

TEST_F(FileTransfer, SavesAVerifiedFileAndAnnouncesIt) {
  start_agent();
  const std::string content = "hello, pushed file\n";
  http_.serve("/f", {.body = content});
  push("t1", announce("notes.txt", content, http_.url("/f?token=abc")));

  const auto s = finished("t1");
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].raw, R"({"type":"file-transfer-status","transferId":"t1","status":"downloading",)"
                      R"("path":"","bytes":0,"error":""})");
  const std::string path = (folder_ / "notes.txt").string();
  EXPECT_EQ(s[1].raw, R"({"type":"file-transfer-status","transferId":"t1","status":"saved",)"
                      R"("path":")" +
                          path + R"(","bytes":19,"error":""})");

  // The folder was made with its parents; only the final file is in it.
  EXPECT_EQ(read_file(path), content);
  EXPECT_EQ(entries(folder_), std::vector<std::string>{"notes.txt"});

  const auto saved = lines_.matching("[agent] file saved ");
  const auto marker = lines_.matching(FILE_RECEIVED_MARKER);
  ASSERT_EQ(saved.size(), 1u);
  ASSERT_EQ(marker.size(), 1u);
  EXPECT_EQ(saved[0].text, "[agent] file saved " + path);
  EXPECT_EQ(marker[0].text, R"(__ORVI_FILE_RECEIVED__{"path":")" + path +
                                R"(","fileName":"notes.txt","bytes":19})");
  EXPECT_LE(saved[0].at, marker[0].at);

  const auto requests = http_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/f?token=abc");
  EXPECT_EQ(requests[0].user_agent, "ORVI-Farsee-Agent/0.1.21");
}

TEST_F(FileTransfer, AcceptsEveryAllowedFormOfTheAnnouncement) {
  start_agent();
  const std::string content = "accepted";
  http_.serve("/a", {.body = content});
  http_.serve("/hop1", {.status = 302, .location = "/hop2"});
  http_.serve("/hop2", {.status = 307, .location = http_.url("/a", "localhost")});
  std::string upper = sha256_hex(content);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    std::string id;
    json fields;
  };
  const std::vector<Case> cases = {
      {"upper-case digest", {{"sha256", upper}}},
      {"localhost", {{"url", http_.url("/a", "localhost")}}},
      {"scheme in capitals", {{"url", "HTTP://127.0.0.1:" + std::to_string(http_.port()) + "/a"}}},
      {"size as text", {{"size", " 8 "}}},
      {"size as fraction", {{"size", 8.9}}},
      {"redirects on this machine", {{"url", http_.url("/hop1")}}},
  };
  for (const auto& c : cases) {
    json fields = announce(c.id + ".txt", content, http_.url("/a"));
    fields.update(c.fields);
    push(c.id, fields);
  }
  for (const auto& c : cases) {
    const std::string path = saved_path(c.id);
    EXPECT_EQ(fs::path(path).filename(), c.id + ".txt") << c.id;
    EXPECT_EQ(read_file(path), content) << c.id;
  }
}

TEST_F(FileTransfer, ChecksTheAnnouncementInOrderBeforeAnyDownload) {
  start_agent();
  const std::string content = "0123456789";
  const std::string good_sha = sha256_hex(content);
  const std::string never = http_.url("/never");
  struct Case {
    std::string id;
    json fields;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"size 0", {{"size", 0}}, "empty file"},
      {"size missing", {{"size", nullptr}}, "empty file"},
      {"size negative", {{"size", -5}}, "empty file"},
      {"size empty text", {{"size", ""}}, "empty file"},
      {"size above limit", {{"size", MAX_FILE_TRANSFER_BYTES + 1}}, "file too large"},
      {"size above limit as text", {{"size", "104857601"}}, "file too large"},
      {"size beyond 64 bits", {{"size", "99999999999999999999999"}}, "file too large"},
      {"size huge number", {{"size", 1e30}}, "file too large"},
      {"size not a number", {{"size", "ten"}}, "size is not a whole number: ten"},
      {"size fraction text", {{"size", "8.5"}}, "size is not a whole number: 8.5"},
      {"size boolean", {{"size", true}}, "size is not a whole number: true"},
      {"digest 63 digits", {{"sha256", good_sha.substr(1)}}, "bad sha256"},
      {"digest 65 digits", {{"sha256", good_sha + "0"}}, "bad sha256"},
      {"digest not hex", {{"sha256", "g" + good_sha.substr(1)}}, "bad sha256"},
      {"digest missing", {{"sha256", nullptr}}, "bad sha256"},
      {"url other host", {{"url", "http://example.com/f"}}, "file transfer requires https url"},
      {"url 127.0.0.2",
       {{"url", "http://127.0.0.2:" + std::to_string(http_.port()) + "/never"}},
       "file transfer requires https url"},
      {"url ftp", {{"url", "ftp://127.0.0.1/f"}}, "file transfer requires https url"},
      {"url missing", {{"url", nullptr}}, "file transfer requires https url"},
      // The first failing check decides.
      {"all wrong", {{"size", 0}, {"sha256", "x"}, {"url", "ftp://x"}}, "empty file"},
      {"too large and bad digest",
       {{"size", MAX_FILE_TRANSFER_BYTES + 1}, {"sha256", "x"}},
       "file too large"},
      {"bad digest and url", {{"sha256", "x"}, {"url", "http://example.com/"}}, "bad sha256"},
  };
  for (const auto& c : cases) {
    json fields = announce("f.txt", content, never);
    for (const auto& [key, value] : c.fields.items()) {
      if (value.is_null()) {
        fields.erase(key);
      } else {
        fields[key] = value;
      }
    }
    push(c.id, fields);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    expect_failed(c.id, c.error);
  }
  EXPECT_TRUE(http_.requests().empty());
  EXPECT_EQ(lines_.matching("[agent] file transfer failed: ").size(), cases.size());
  EXPECT_TRUE(lines_.matching(FILE_RECEIVED_MARKER).empty());
}

TEST_F(FileTransfer, BadDownloadsFailAndLeaveNoFileBehind) {
  start_agent();
  const std::string content = "0123456789";
  // Same length as `content`, other bytes.
  http_.serve("/extra", {.body = content + "!"});
  http_.serve("/extra-then-stall",
              {.body = content + "!and more", .announced_length = 1000, .stall_after = 11});
  http_.serve("/short", {.body = "01234", .announced_length = 10});
  http_.serve("/short-honest", {.body = "01234"});
  http_.serve("/wrong", {.body = "9876543210"});
  http_.serve("/missing", {.status = 404, .body = "gone"});
  http_.serve("/broken", {.status = 500});
  http_.serve("/redirect-no-location", {.status = 302});
  http_.serve(
      "/to-127.0.0.2",
      {.status = 302, .location = "http://127.0.0.2:" + std::to_string(http_.port()) + "/extra"});
  http_.serve("/to-ftp", {.status = 301, .location = "ftp://127.0.0.1/x"});
  http_.serve("/loop", {.status = 302, .location = "/loop"});

  unsigned short closed_port = 0;
  {
    HttpTestServer gone;
    closed_port = gone.port();
  }

  struct Case {
    std::string path;
    std::string error;
    bool exact = true;
  };
  const std::vector<Case> cases = {
      {"/extra", "file larger than expected"},
      // Fails at the extra byte, not when the announced length or a time-out runs out.
      {"/extra-then-stall", "file larger than expected"},
      {"/short", "file size mismatch expected=10 actual=5"},
      {"/short-honest", "file size mismatch expected=10 actual=5"},
      {"/wrong", "file sha256 mismatch"},
      {"/missing", "HTTP 404"},
      {"/broken", "HTTP 500"},
      {"/redirect-no-location", "HTTP 302"},
      {"/to-127.0.0.2", "file transfer requires https url"},
      {"/to-ftp", "file transfer requires https url"},
      {"/loop", "too many redirects"},
      {"closed port", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    const std::string url = c.path == "closed port"
                                ? "http://127.0.0.1:" + std::to_string(closed_port) + "/f"
                                : http_.url(c.path);
    push(c.path, announce("f.txt", content, url));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    expect_failed(c.path, c.error, c.exact);
  }
  EXPECT_EQ(entries(folder_), std::vector<std::string>{});
  EXPECT_EQ(lines_.matching("[agent] file transfer failed: ").size(), cases.size());
  EXPECT_TRUE(lines_.matching("[agent] file saved").empty());
  EXPECT_TRUE(lines_.matching(FILE_RECEIVED_MARKER).empty());
}

TEST_F(FileTransfer, AServerThatGoesQuietTimesOut) {
  start_agent({}, 1.0);
  const std::string content = "0123456789";
  http_.serve("/stall-body", {.body = content, .stall_after = 3});
  http_.serve("/stall-head", {.body = content, .held = true});
  push("body", announce("f.txt", content, http_.url("/stall-body")));
  push("head", announce("f.txt", content, http_.url("/stall-head")));
  expect_failed("body", "too slow", false);
  expect_failed("head", "too slow", false);
  EXPECT_TRUE(entries(folder_).empty());
}

class TrustedCa : public FileTransfer {
 protected:
  void SetUp() override { std::ofstream(dir_ / "ca.pem") << ca_.ca().cert_pem; }
  test::TestCa ca_;
  ScopedEnv cert_file_{"SSL_CERT_FILE", (dir_ / "ca.pem").string()};
};

TEST_F(TrustedCa, HttpsIsCheckedAndNeverStepsDownToCleartext) {
  start_agent();
  const std::string content = "over tls";
  HttpTestServer trusted(ca_.issue({"localhost"}, {"127.0.0.1"}));
  HttpTestServer self_signed(test::self_signed({"localhost"}, {"127.0.0.1"}));
  HttpTestServer wrong_name(ca_.issue({"files.other.example"}));
  trusted.serve("/f", {.body = content});
  trusted.serve("/hop", {.status = 302, .location = trusted.url("/f", "localhost")});
  trusted.serve("/down", {.status = 302, .location = http_.url("/f")});
  http_.serve("/f", {.body = content});
  self_signed.serve("/f", {.body = content});
  wrong_name.serve("/f", {.body = content});

  push("by address", announce("a.txt", content, trusted.url("/f")));
  push("by name", announce("b.txt", content, trusted.url("/f", "localhost")));
  push("redirect https", announce("c.txt", content, trusted.url("/hop")));
  push("redirect to http", announce("d.txt", content, trusted.url("/down")));
  push("self-signed", announce("e.txt", content, self_signed.url("/f")));
  push("wrong name", announce("f.txt", content, wrong_name.url("/f")));

  for (const char* id : {"by address", "by name", "redirect https"}) {
    EXPECT_EQ(read_file(saved_path(id)), content) << id;
  }
  expect_failed("redirect to http", "file transfer requires https url");
  expect_failed("self-signed", "certificate", false);
  expect_failed("wrong name", "certificate", false);
  EXPECT_TRUE(http_.requests().empty());
  EXPECT_EQ(entries(folder_), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
}

TEST_F(FileTransfer, SuggestedNamesAreMadeSafe) {
  // A Windows platform, so that the device-name rule is part of the engine's naming too.
  start_agent(test::windows_conventions());
  const std::string content = "named";
  http_.serve("/f", {.body = content});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../../x.sh", "x.sh"},   {"C:\\Users\\u\\doc.txt", "doc.txt"},
      {"a<b>.txt", "a_b_.txt"}, {" . .. . ", "file.bin"},
      {"con.txt", "_con.txt"},  {"", "file (1).bin"},
  };
  // One after the other: the empty name and the dots both come out as file.bin.
  for (const auto& [suggested, expected] : cases) {
    push(suggested + "#", announce(suggested, content, http_.url("/f")));
    const std::string path = saved_path(suggested + "#");
    EXPECT_EQ(path, (folder_ / expected).string()) << suggested;
    EXPECT_EQ(read_file(path), content);
    EXPECT_TRUE(lines_.wait_for(R"("fileName":")" + expected + R"(")")) << expected;
  }
}

TEST_F(FileTransfer, TheSameNameNeverOverwrites) {
  start_agent();
  for (int i = 0; i < 3; ++i) {
    const std::string content = "version " + std::to_string(i);
    http_.serve("/v" + std::to_string(i), {.body = content});
    push("seq" + std::to_string(i),
         announce("name.ext", content, http_.url("/v" + std::to_string(i))));
    saved_path("seq" + std::to_string(i));
  }
  const std::string expected[] = {"name.ext", "name (1).ext", "name (2).ext"};
  const auto markers = lines_.matching(FILE_RECEIVED_MARKER);
  ASSERT_EQ(markers.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const fs::path path = folder_ / expected[i];
    EXPECT_EQ(saved_path("seq" + std::to_string(i)), path.string());
    EXPECT_EQ(read_file(path), "version " + std::to_string(i));
    const json marker =
        json::parse(markers[i].text.substr(std::string(FILE_RECEIVED_MARKER).size()));
    EXPECT_EQ(marker["fileName"], expected[i]);
    EXPECT_EQ(marker["path"], path.string());
  }

  // Two of the same name at once: both are downloading before either is saved.
  http_.serve("/left", {.body = "left side", .held = true});
  http_.serve("/right", {.body = "right side", .held = true});
  push("left", announce("pair.txt", "left side", http_.url("/left")));
  push("right", announce("pair.txt", "right side", http_.url("/right")));
  ASSERT_TRUE(http_.wait_for_requests("/left", 1));
  ASSERT_TRUE(http_.wait_for_requests("/right", 1));
  http_.release("/left");
  http_.release("/right");
  const std::string left = saved_path("left");
  const std::string right = saved_path("right");
  EXPECT_NE(left, right);
  EXPECT_EQ(read_file(left), "left side");
  EXPECT_EQ(read_file(right), "right side");
  std::set<std::string> pair = {fs::path(left).filename().string(),
                                fs::path(right).filename().string()};
  EXPECT_EQ(pair, (std::set<std::string>{"pair.txt", "pair (1).txt"}));
}

// Every download goes through a temporary file named after its target; no other file may
// ever be written through that name.
TEST_F(FileTransfer, TemporaryNamesNeverTouchAnotherFile) {
  start_agent();
  // A name and its temporary name pushed together: each file keeps its own content.
  http_.serve("/a", {.body = "the text", .held = true});
  http_.serve("/a-download", {.body = "the download", .held = true});
  push("a", announce("a.txt", "the text", http_.url("/a")));
  push("a-download", announce("a.txt.download", "the download", http_.url("/a-download")));
  ASSERT_TRUE(http_.wait_for_requests("/a", 1));
  ASSERT_TRUE(http_.wait_for_requests("/a-download", 1));
  http_.release("/a");
  http_.release("/a-download");
  const std::string text = saved_path("a");
  const std::string download = saved_path("a-download");
  EXPECT_EQ(read_file(text), "the text");
  EXPECT_EQ(read_file(download), "the download");
  std::vector<std::string> saved = {fs::path(text).filename().string(),
                                    fs::path(download).filename().string()};
  std::sort(saved.begin(), saved.end());
  EXPECT_EQ(entries(folder_), saved) << "no other file, and no temporary file left";

  // A file of the user's that happens to carry a temporary name is left as it is, also when the
  // push fails.
  std::ofstream(folder_ / "notes.md.download") << "the user's own";
  http_.serve("/notes", {.body = "pushed notes"});
  push("notes", announce("notes.md", "pushed notes", http_.url("/notes")));
  EXPECT_EQ(saved_path("notes"), (folder_ / "notes (1).md").string());
  http_.serve("/short", {.body = "cut"});
  push("short", announce("notes.md", "cut short", http_.url("/short")));
  expect_failed("short", "file size mismatch expected=9 actual=3");
  EXPECT_EQ(read_file(folder_ / "notes.md.download"), "the user's own");
  EXPECT_EQ(read_file(folder_ / "notes (1).md"), "pushed notes");
}

TEST_F(FileTransfer, ChineseNamesAreEscapedOnTheWireOnly) {
  start_agent();
  const std::string content = "中文内容";
  http_.serve("/f", {.body = content});
  push("zh", announce("报告.txt", content, http_.url("/f")));
  const auto s = finished("zh");
  ASSERT_EQ(s.size(), 2u);
  EXPECT_NE(s[1].raw.find(R"(\u62a5\u544a.txt)"), std::string::npos) << s[1].raw;
  EXPECT_EQ(s[1].raw.find("报告"), std::string::npos) << s[1].raw;
  EXPECT_EQ(s[1].body["bytes"], content.size());
  const auto marker = lines_.matching(FILE_RECEIVED_MARKER);
  ASSERT_EQ(marker.size(), 1u);
  const std::string path = (folder_ / "报告.txt").string();
  EXPECT_EQ(marker[0].text,
            R"(__ORVI_FILE_RECEIVED__{"path":")" + path + R"(","fileName":"报告.txt","bytes":12})");
  EXPECT_EQ(lines_.matching("[agent] file saved " + path).size(), 1u);
  EXPECT_EQ(read_file(path), content);
}

TEST_F(FileTransfer, WithoutATransferIdNothingIsDone) {
  start_agent();
  const std::string content = "unasked";
  http_.serve("/f", {.body = content});
  push("", announce("a.txt", content, http_.url("/f")));
  json empty_id = announce("b.txt", content, http_.url("/f"));
  empty_id["transferId"] = "";
  push("", empty_id);
  json null_id = announce("c.txt", content, http_.url("/f"));
  null_id["transferId"] = nullptr;
  push("", null_id);
  // Messages are handled in order, so once this one is answered the others were passed over.
  push("after", {{"size", 0}});
  expect_failed("after", "empty file");
  EXPECT_EQ(order_, (std::vector<std::string>{"after", "after"}));
  EXPECT_TRUE(http_.requests().empty());
  EXPECT_EQ(lines_.matching("[agent] file").size(), 1u);
}

TEST_F(FileTransfer, AFileOfExactlyTheLimitIsStreamedThrough) {
  start_agent();
  http_.serve("/big", {.pattern_bytes = MAX_FILE_TRANSFER_BYTES});
  push("big", {{"fileName", "big.bin"},
               {"size", MAX_FILE_TRANSFER_BYTES},
               {"sha256", test::pattern_sha256(MAX_FILE_TRANSFER_BYTES)},
               {"url", http_.url("/big")}});
  const std::string path = saved_path("big");
  EXPECT_EQ(finished("big").back().body["bytes"], MAX_FILE_TRANSFER_BYTES);
  EXPECT_EQ(fs::file_size(path), static_cast<std::uintmax_t>(MAX_FILE_TRANSFER_BYTES));
  EXPECT_EQ(entries(folder_), std::vector<std::string>{"big.bin"});
  fs::remove(path);
}

TEST_F(FileTransfer, ADownloadRunsOnWhenTheRelayConnectionDrops) {
  start_agent();
  const std::string content = "still arriving";
  http_.serve("/f", {.body = content, .held = true});
  push("t", announce("late.txt", content, http_.url("/f")));
  ASSERT_TRUE(http_.wait_for_requests("/f", 1));
  ws_.kill();
  ASSERT_TRUE(lines_.wait_for("[agent] closed"));
  http_.release("/f");
  ASSERT_TRUE(lines_.wait_for("[agent] file saved "));
  EXPECT_EQ(read_file(folder_ / "late.txt"), content);
}

TEST_F(FileTransfer, EndingTheEngineCancelsDownloadsAndCleansUp) {
  start_agent();
  const std::string content = "0123456789";
  http_.serve("/stall", {.body = content, .stall_after = 4});
  push("t", announce("f.txt", content, http_.url("/stall")));
  ASSERT_TRUE(http_.wait_for_requests("/stall", 1));
  // The download alone would wait a minute for its time-out; the engine must not.
  auto ended = std::async(std::launch::async, [&] { agent_.reset(); });
  ASSERT_EQ(ended.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(lines_.matching("[agent] file transfer failed: file transfer cancelled").size(), 1u);
  EXPECT_TRUE(entries(folder_).empty());
}

TEST(FileReceiveDir, IsDownloadsInTheHomeFolder) {
  test::TempDir home;
  ScopedEnv env("HOME", home.path().string());
  test::FakePlatform platform;
  DesktopAgent agent(test::test_config("http://127.0.0.1:9"), platform);
  EXPECT_EQ(agent.file_receive_dir(), home / "Downloads" / "ORVI-Farsee");
}

}  // namespace
}  // namespace orvi
