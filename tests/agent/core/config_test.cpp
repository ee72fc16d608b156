#include "agent/core/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "agent/platform/platform.h"
#include "tests/fakes/fake_platform.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace orvi {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::MatchesRegex;
using ::testing::Not;

constexpr const char* kIdPattern = "[A-Z0-9]{4}-[A-Z0-9]{4}";
constexpr const char* kCodePattern = "[0-9]{6}";

class FakePlatform : public Platform {
 public:
  explicit FakePlatform(test::Conventions desktop = {}, std::string host = "testhost")
      : desktop_(std::move(desktop)), host_(std::move(host)) {}
  std::string name() const override { return "test"; }
  std::string host_name() const override { return host_; }
  std::string device_label() const override { return desktop_.device_label; }
  ConfigLocation config_location() const override { return desktop_.config_location; }
  std::string os_version() const override { return "Test OS 1"; }
  std::string model() const override { return "test"; }
  std::unique_ptr<GrabContext> open_screen() const override { return nullptr; }

 private:
  test::Conventions desktop_;
  std::string host_;
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The exact layout agent.json must have.
std::string file_text(const AgentConfig& config) {
  auto quoted = [](const std::string& text) { return nlohmann::json(text).dump(); };
  return "{\n  \"server\": " + quoted(config.server) +
         ",\n  \"deviceId\": " + quoted(config.device_id) +
         ",\n  \"verificationCode\": " + quoted(config.verification_code) +
         ",\n  \"name\": " + quoted(config.name) + "\n}";
}

std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string without_scheme(const std::string& url) {
  return url.substr(url.find("://") + 3);
}

TEST(ConfigLoad, StoredValuesAreNormalisedAndSavedBack) {
  const std::string fallback = DEFAULT_SERVER();
  const std::string fallback_host = without_scheme(fallback);
  struct Case {
    std::string label;
    std::string stored;
    Matcher<std::string> server = Eq(DEFAULT_SERVER());
    Matcher<std::string> device_id = MatchesRegex(kIdPattern);
    Matcher<std::string> code = MatchesRegex(kCodePattern);
    Matcher<std::string> name = Eq("ORVI Desktop testhost");
  };
  const std::vector<Case> cases = {
      {"empty object", "{}"},
      {"lower-case id", R"({"deviceId": "ab12-cd34"})", Eq(fallback), Eq("AB12-CD34")},
      {"long id", R"({"deviceId": "ABCDEFGHIJ"})", Eq(fallback), Eq("ABCD-EFGH")},
      {"short id is padded", R"({"deviceId": "abc"})", Eq(fallback),
       MatchesRegex("ABC[A-Z0-9]-[A-Z0-9]{4}")},
      {"id with punctuation", R"({"deviceId": " x.y_z/12-34!5 "})", Eq(fallback), Eq("XYZ1-2345")},
      {"numeric id is not an id", R"({"deviceId": 12345678})", Eq(fallback),
       AllOf(MatchesRegex(kIdPattern), Not(Eq("1234-5678")))},
      {"numeric code", R"({"verificationCode": 123456})", Eq(fallback), MatchesRegex(kIdPattern),
       Eq("123456")},
      {"numeric code with fewer digits", R"({"verificationCode": 42})", Eq(fallback),
       MatchesRegex(kIdPattern), Eq("42")},
      {"code cut to eight", R"({"verificationCode": "123456789"})", Eq(fallback),
       MatchesRegex(kIdPattern), Eq("12345678")},
      {"code cut between characters, not bytes", R"({"verificationCode": "验证码一二三四五六"})",
       Eq(fallback), MatchesRegex(kIdPattern), Eq("验证码一二三四五")},
      {"letters in a code stay", R"({"verificationCode": "ab12Cd"})", Eq(fallback),
       MatchesRegex(kIdPattern), Eq("ab12Cd")},
      {"zero code is absent", R"({"verificationCode": 0})"},
      {"false code is absent", R"({"verificationCode": false})"},
      {"null code is absent", R"({"verificationCode": null})"},
      {"empty code is absent", R"({"verificationCode": ""})"},
      {"bare host with port", R"({"server": "  relay.example.com:8443/ "})",
       Eq("https://relay.example.com:8443")},
      {"default over http", R"({"server": "http://)" + fallback_host + R"("})", Eq(fallback)},
      {"default over http with slash", R"({"server": "http://)" + fallback_host + R"(//"})",
       Eq(fallback)},
      {"default over ws", R"({"server": "ws://)" + fallback_host + R"("})",
       Eq("wss://" + fallback_host)},
      {"other cleartext host is kept", R"({"server": "http://relay.example.com/base"})",
       Eq("http://relay.example.com/base")},
      {"numeric server is absent", R"({"server": 42})"},
      {"object server is absent", R"({"server": {"url": "https://x.example"}})"},
      {"blank server", R"({"server": "   "})"},
      {"numeric name is absent", R"({"name": 7})"},
      {"empty name is absent", R"({"name": ""})"},
      {"name kept as written", R"({"name": "  Büro 办公室  "})", Eq(fallback),
       MatchesRegex(kIdPattern), MatchesRegex(kCodePattern), Eq("  Büro 办公室  ")},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path path = dir / "agent.json";
    write_text(path, c.stored);

    const AgentConfig config = AgentConfig::load(path.string(), FakePlatform());
    EXPECT_THAT(config.server, c.server);
    EXPECT_THAT(config.device_id, c.device_id);
    EXPECT_THAT(config.verification_code, c.code);
    EXPECT_THAT(config.name, c.name);
    EXPECT_EQ(read_text(path), file_text(config));
  }
}

TEST(ConfigLoad, FirstStartCreatesFolderAndFileThatLaterStartsReuse) {
  TempDir home;
  ScopedEnv env("HOME", home.path().c_str());
  const FakePlatform platform;

  const AgentConfig first = AgentConfig::load(std::nullopt, platform);
  EXPECT_EQ(first.path, home / ".config" / "orvi-farsee" / "agent.json");
  EXPECT_EQ(first.server, DEFAULT_SERVER());
  EXPECT_THAT(first.device_id, MatchesRegex(kIdPattern));
  EXPECT_THAT(first.verification_code, MatchesRegex(kCodePattern));
  EXPECT_EQ(first.name, "ORVI Desktop testhost");
  EXPECT_EQ(read_text(first.path), file_text(first));
  // Nothing but the file itself is left in the folder (no temporary copy).
  EXPECT_THAT(folder_entries(first.path.parent_path()), ElementsAre("agent.json"));

  const AgentConfig second = AgentConfig::load(std::nullopt, platform);
  EXPECT_EQ(second.device_id, first.device_id);
  EXPECT_EQ(second.verification_code, first.verification_code);
  EXPECT_EQ(read_text(second.path), file_text(first));
}

TEST(ConfigLoad, RewritesInFixedKeyOrderWithoutExtraKeysOrEscapes) {
  TempDir dir;
  const fs::path path = dir / "agent.json";
  write_text(path, R"({"name":"办公室电脑","extra":[1,2],"verificationCode":"123456",)"
                   R"("deviceId":"AB12-CD34","server":"https://relay.example.com"})");

  AgentConfig::load(path.string(), FakePlatform());

  EXPECT_EQ(read_text(path),
            "{\n"
            "  \"server\": \"https://relay.example.com\",\n"
            "  \"deviceId\": \"AB12-CD34\",\n"
            "  \"verificationCode\": \"123456\",\n"
            "  \"name\": \"办公室电脑\"\n"
            "}");
}

TEST(ConfigLoad, UnreadableFileIsSetAsideAndReplaced) {
  struct Case {
    std::string label;
    std::string file_name;
    std::string content;
    std::string bad_stem;
  };
  const std::vector<Case> cases = {
      {"not JSON", "agent.json", "{server: nope", "agent."},
      {"empty array", "agent.json", "[]", "agent."},
      {"JSON string", "agent.json", R"("text")", "agent."},
      {"empty file", "agent.json", "", "agent."},
      {"invalid UTF-8 outside strings", "agent.json", "\xff\xfe{}", "agent."},
      {"invalid UTF-8 inside a string", "agent.json", "{\"name\": \"\xc3\x28\"}", "agent."},
      {"lone surrogate escape", "agent.json", R"({"name": "\ud800"})", "agent."},
      {"no extension", "agentconfig", "[]", "agentconfig."},
      {"two extensions", "agent.v2.json", "[]", "agent.v2."},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path path = dir / c.file_name;
    write_text(path, c.content);

    const long long before = std::time(nullptr);
    const AgentConfig config = AgentConfig::load(path.string(), FakePlatform());
    const long long after = std::time(nullptr);

    EXPECT_THAT(config.device_id, MatchesRegex(kIdPattern));
    EXPECT_EQ(read_text(path), file_text(config));
    std::vector<std::string> entries = folder_entries(dir.path());
    ASSERT_EQ(entries.size(), 2u);
    const std::string bad = entries[0] == c.file_name ? entries[1] : entries[0];
    ASSERT_THAT(bad, MatchesRegex(c.bad_stem + "[0-9]+\\.bad"));
    const long long seconds = std::stoll(bad.substr(c.bad_stem.size()));
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
    EXPECT_EQ(read_text(dir / bad), c.content);
  }
}

TEST(ConfigLoad, UnwritableLocationThrowsWithPath) {
  TempDir dir;
  write_text(dir / "plain-file", "x");
  std::vector<fs::path> paths = {dir / "plain-file" / "agent.json"};  // no folder can be made
  if (geteuid() != 0) {  // root writes into read-only folders anyway
    fs::create_directories(dir / "locked");
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    paths.push_back(dir / "locked" / "agent.json");
  }

  for (const auto& path : paths) {
    SCOPED_TRACE(path.string());
    try {
      AgentConfig::load(path.string(), FakePlatform());
      ADD_FAILURE() << "no ConfigWriteError";
    } catch (const ConfigWriteError& e) {
      EXPECT_THAT(e.what(), HasSubstr(path.string()));
    }
  }
}

TEST(ConfigSave, FailedRenameThrowsAndRemovesTemporaryFile) {
  TempDir dir;
  fs::create_directories(dir / "agent.json" / "inside");  // a folder sits where the file goes
  AgentConfig config;
  config.path = dir / "agent.json";
  config.server = "https://relay.example.com";

  EXPECT_THROW(config.save(), ConfigWriteError);
  EXPECT_THAT(folder_entries(dir.path()), ElementsAre("agent.json"));
}

TEST(ConfigLoad, SavedFileIsPrivateToItsOwner) {
  TempDir dir;
  const AgentConfig config = AgentConfig::load((dir / "agent.json").string(), FakePlatform());
  struct stat info {};
  ASSERT_EQ(stat(config.path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(ConfigLoad, SymlinkedFileIsWrittenThroughTheLink) {
  TempDir dir;
  write_text(dir / "real.json", R"({"deviceId": "AB12-CD34"})");
  fs::create_symlink(dir / "real.json", dir / "agent.json");

  AgentConfig::load((dir / "agent.json").string(), FakePlatform());

  EXPECT_TRUE(fs::is_symlink(dir / "agent.json"));
  EXPECT_THAT(read_text(dir / "real.json"), HasSubstr("AB12-CD34"));
}

TEST(ConfigPaths, FolderFollowsPlatformAndEnvironment) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path().c_str());
  struct Case {
    std::string platform;
    test::Conventions desktop;
    const char* appdata;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {"windows", test::windows_conventions(), "/roaming", fs::path("/roaming") / "ORVI-Farsee"},
      {"windows", test::windows_conventions(), "", home / "AppData" / "Roaming" / "ORVI-Farsee"},
      {"windows", test::windows_conventions(), nullptr,
       home / "AppData" / "Roaming" / "ORVI-Farsee"},
      {"macos", test::mac_conventions(), "/roaming",
       home / "Library" / "Application Support" / "ORVI-Farsee"},
      {"x11", {}, "/roaming", home / ".config" / "orvi-farsee"},
      {"x11", {}, nullptr, home / ".config" / "orvi-farsee"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform + " APPDATA=" + (c.appdata ? c.appdata : "(unset)"));
    ScopedEnv appdata("APPDATA", c.appdata);
    FakePlatform platform(c.desktop);
    EXPECT_EQ(config_dir(platform), c.expected);
    EXPECT_EQ(default_config_path(platform), c.expected / "agent.json");
  }
}

TEST(ConfigPaths, TildeStandsForHome) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path().c_str());
  EXPECT_EQ(expand_user("~"), home.path());
  EXPECT_EQ(expand_user("~/conf/a.json"), home / "conf" / "a.json");
  EXPECT_EQ(expand_user("/etc/~/a.json"), fs::path("/etc/~/a.json"));
  EXPECT_EQ(expand_user("a~/b"), fs::path("a~/b"));

  const AgentConfig config = AgentConfig::load("~/custom/agent.json", FakePlatform());
  EXPECT_EQ(config.path, home / "custom" / "agent.json");
  EXPECT_TRUE(fs::exists(home / "custom" / "agent.json"));
}

TEST(ConfigPaths, HomeFallsBackToPasswordDatabase) {
  ScopedEnv home_env("HOME", nullptr);
  const passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(home_dir(), fs::path(entry->pw_dir));
}

TEST(ServerUrl, Normalisation) {
  const std::string fallback = DEFAULT_SERVER();
  const std::string host = without_scheme(fallback);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", fallback},
      {"   ", fallback},
      {"///", fallback},
      {"relay.example.com", "https://relay.example.com"},
      {" relay.example.com:8443/ \n", "https://relay.example.com:8443"},
      {"https://relay.example.com/base//", "https://relay.example.com/base"},
      // Slashes and white space mixed at the end: all of it goes at once.
      {"relay.example.com/ /", "https://relay.example.com"},
      {"https://relay.example.com:/\t/ ", "https://relay.example.com:"},
      {"http://relay.example.com", "http://relay.example.com"},
      {"ws://relay.example.com:80/x?y=1", "ws://relay.example.com:80/x?y=1"},
      {"wss://relay.example.com", "wss://relay.example.com"},
      {"HTTPS://relay.example.com", "https://HTTPS://relay.example.com"},
      {"ftp://relay.example.com", "https://ftp://relay.example.com"},
      {"http://" + host, fallback},
      {"ws://" + host, "wss://" + host},
      {"wss://" + host, "wss://" + host},
      {"http://" + host + "/other", "http://" + host + "/other"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(normalize_server_url(input), expected) << "input: " << input;
    // agent.json stores this form, and the next load normalises it again.
    EXPECT_EQ(normalize_server_url(expected), expected) << "input: " << input;
  }
}

TEST(ServerUrl, WebSocketAddress) {
  const std::vector<std::pair<std::string, std::string>> dialled = {
      {"https://relay.example.com", "wss://relay.example.com/ws"},
      {"https://relay.example.com/base", "wss://relay.example.com/base/ws"},
      {"https://relay.example.com/ws", "wss://relay.example.com/ws"},
      {"wss://relay.example.com/ws/", "wss://relay.example.com/ws"},
      {"relay.example.com:8443", "wss://relay.example.com:8443/ws"},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/ws"},
      {"http://127.8.9.10", "ws://127.8.9.10/ws"},
      {"http://localhost:9000/ws", "ws://localhost:9000/ws"},
      {"http://LocalHost", "ws://LocalHost/ws"},
      {"http://[::1]:8080", "ws://[::1]:8080/ws"},
      {"ws://user:pw@localhost", "ws://user:pw@localhost/ws"},
      {"http://" + without_scheme(DEFAULT_SERVER()),
       "wss://" + without_scheme(DEFAULT_SERVER()) + "/ws"},
  };
  for (const auto& [input, expected] : dialled) {
    EXPECT_EQ(ws_url(input), expected) << "input: " << input;
  }

  const std::vector<std::string> refused = {
      "http://relay.example.com",  "ws://relay.example.com/ws", "http://127.evil.com",
      "http://127.0.0.1.evil.com", "http://localhost.evil.com", "http://evil.com\\@127.0.0.1",
      "http://127.0.0.1@evil.com", "http://10.0.0.1:8080",      "http://[::2]",
  };
  for (const auto& input : refused) {
    try {
      ws_url(input);
      ADD_FAILURE() << "not refused: " << input;
    } catch (const CleartextRefused& e) {
      EXPECT_STREQ(
          e.what(),
          "Cleartext websocket is disabled for non-local servers. Use https:// or wss://.");
    }
  }
}

TEST(ServerUrl, HostAndLocality) {
  struct Case {
    std::string url;
    std::string host;
    bool local;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/ws", "127.0.0.1", true},
      {"ws://127.255.1.2", "127.255.1.2", true},
      {"http://localhost", "localhost", true},
      {"http://LOCALHOST:1/", "localhost", true},
      {"http://[::1]:9/x", "::1", true},
      {"http://[::1]", "::1", true},
      {"http://user:secret@127.0.0.1?x#y", "127.0.0.1", true},
      {"http://127.evil.com", "127.evil.com", false},
      {"http://127.0.0.1.evil.com/", "127.0.0.1.evil.com", false},
      {"http://127.1", "127.1", false},
      {"http://0127.0.0.1", "0127.0.0.1", false},
      {"http://128.0.0.1", "128.0.0.1", false},
      {"http://[::2]", "::2", false},
      {"http://[::ffff:127.0.0.1]", "::ffff:127.0.0.1", false},
      {"http://example.com:8443/path", "example.com", false},
      {"http://a@b@example.com", "", false},  // '@' is not allowed in user info
      {"http://evil.com\\@127.0.0.1", "", false},
      {"http://127.0.0.1 @evil.com", "", false},
      {"http://127.0.0.1:80x", "", false},
      {"http://127.0.0.1:99999", "", false},
      {"http://[::1", "", false},
      {"http://[::1]x", "", false},
      {"http://", "", false},
      {"http://:8080", "", false},
      {"localhost", "", false},
      {"://localhost", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_host(c.url), c.host) << "url: " << c.url;
    EXPECT_EQ(is_local_url(c.url), c.local) << "url: " << c.url;
  }
}

TEST(Identity, DeviceIdNormalisation) {
  const std::vector<std::pair<std::string, Matcher<std::string>>> cases = {
      {"ab12-cd34", Eq("AB12-CD34")},
      {"ABCDEFGHIJ", Eq("ABCD-EFGH")},
      {"ab-cd-ef-gh-ij", Eq("ABCD-EFGH")},
      {"äb12cd34e", Eq("B12C-D34E")},
      {"abc", MatchesRegex("ABC[A-Z0-9]-[A-Z0-9]{4}")},
      {"", MatchesRegex(kIdPattern)},
      {"-----", MatchesRegex(kIdPattern)},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_THAT(normalize_device_id(input), expected) << "input: " << input;
  }
}

TEST(Identity, DefaultDeviceName) {
  const test::Conventions windows = test::windows_conventions(), mac = test::mac_conventions();
  EXPECT_EQ(default_device_name(FakePlatform(windows, "PC-1")), "ORVI Windows PC-1");
  EXPECT_EQ(default_device_name(FakePlatform(mac, "mini")), "ORVI Mac mini");
  EXPECT_EQ(default_device_name(FakePlatform({}, "box")), "ORVI Desktop box");
  EXPECT_EQ(default_device_name(FakePlatform({}, "")), "ORVI Desktop Desktop");
  EXPECT_EQ(default_device_name(FakePlatform(mac, "")), "ORVI Mac Desktop");
}

TEST(Identity, RevealTextUndoesTheXorKey) {
  const unsigned char values[] = {'h' ^ 0x5A, 'i' ^ 0x5A, '/' ^ 0x5A};
  EXPECT_EQ(reveal_text(values, sizeof values, 0x5A), "hi/");
  EXPECT_EQ(reveal_text(values, 0, 0x5A), "");
}

// Pearson's chi-square statistic of the counts against a uniform spread.
double chi_square(const std::map<char, long>& counts, std::size_t categories, long total) {
  const double expected = static_cast<double>(total) / categories;
  double sum = 0;
  for (const auto& [symbol, count] : counts) sum += (count - expected) * (count - expected);
  sum += (categories - counts.size()) * expected * expected;
  return sum / expected;
}

TEST(Identity, RandomTokensUseWholeAlphabetUniformly) {
  EXPECT_EQ(random_token(0), "");
  EXPECT_THAT(random_token(1000), MatchesRegex("[A-Z0-9]{1000}"));

  // Reducing a byte modulo 36 without rejection favours four characters by 8:7, which puts
  // the statistic near 700 here; uniform draws stay near 35 (35 degrees of freedom).
  std::map<char, long> counts;
  const long total = 360000;
  for (char c : random_token(total)) ++counts[c];
  EXPECT_EQ(counts.size(), 36u);
  EXPECT_LT(chi_square(counts, 36, total), 100.0);
}

TEST(Identity, RandomCodesAreSixUniformDigits) {
  std::map<char, long> counts;
  std::array<std::map<char, long>, 6> by_position;
  const long codes = 200000;
  for (long i = 0; i < codes; ++i) {
    const std::string code = random_code();
    ASSERT_EQ(code.size(), 6u);
    for (std::size_t p = 0; p < code.size(); ++p) {
      ++counts[code[p]];
      ++by_position[p][code[p]];
    }
  }
  // Modulo bias (digits 0-5 favoured 26:25) gives about 230; uniform draws stay near 9.
  EXPECT_EQ(counts.begin()->first, '0');
  EXPECT_EQ(counts.rbegin()->first, '9');
  EXPECT_LT(chi_square(counts, 10, codes * 6), 50.0);
  for (const auto& position : by_position) {
    EXPECT_EQ(position.size(), 10u) << "every digit, also a leading zero, appears everywhere";
    EXPECT_LT(chi_square(position, 10, codes), 50.0);
  }
}

}  // namespace
}  // namespace orvi
