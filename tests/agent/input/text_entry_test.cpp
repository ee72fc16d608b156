// Text entry: paste through the clipboard, type when that fails, and put the old clipboard
// text back in every case.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "agent/core/desktop_agent.h"
#include "tests/fakes/fake_platform.h"

namespace orvi {
namespace {

using json = nlohmann::json;
using Lines = std::vector<std::string>;

const Lines PASTE_CTRL_V = {"key_down ctrl", "key_down v", "key_up v", "key_up ctrl"};

Lines concat(std::initializer_list<Lines> parts) {
  Lines out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(TextEntry, PasteTypeAndRestore) {
  const struct {
    const char* name;
    test::Conventions desktop;
    std::optional<std::string> clipboard;  // std::nullopt: reading it fails
    std::vector<std::pair<std::string, std::string>> failures;
    bool fails;
    Lines calls;
    std::optional<std::string> clipboard_after;
  } cases[] = {
      {"pasted, then the old text is back",
       {},
       "old text",
       {},
       false,
       concat({{"clipboard_get", "clipboard_set 你好，世界"},
               PASTE_CTRL_V,
               {"clipboard_wait", "clipboard_set old text"}}),
       "old text"},
      {"macOS pastes with command + v",
       test::mac_conventions(),
       "old text",
       {},
       false,
       {"clipboard_get", "clipboard_set 你好，世界", "key_down command", "key_down v", "key_up v",
        "key_up command", "clipboard_wait", "clipboard_set old text"},
       "old text"},
      {"an empty clipboard is put back empty",
       {},
       "",
       {},
       false,
       concat({{"clipboard_get", "clipboard_set 你好，世界"},
               PASTE_CTRL_V,
               {"clipboard_wait", "clipboard_set "}}),
       ""},
      {"an unreadable clipboard is not restored",
       {},
       std::nullopt,
       {},
       false,
       concat({{"clipboard_get", "clipboard_set 你好，世界"}, PASTE_CTRL_V, {"clipboard_wait"}}),
       "你好，世界"},
      {"a clipboard that refuses the text: typed instead, old text restored",
       {},
       "old text",
       {{"clipboard_set 你好", "busy"}},
       false,
       {"clipboard_get", "clipboard_set 你好，世界", "type 你好，世界", "clipboard_set old text"},
       "old text"},
      {"a paste chord that fails: typed instead",
       {},
       "old text",
       {{"key_down v", "no v"}},
       false,
       {"clipboard_get", "clipboard_set 你好，世界", "key_down ctrl", "key_down v", "key_up ctrl",
        "type 你好，世界", "clipboard_set old text"},
       "old text"},
      {"typing fails too: the command fails, the old text is still restored",
       {},
       "old text",
       {{"clipboard_set 你好", "busy"}, {"type", "blocked"}},
       true,
       {"clipboard_get", "clipboard_set 你好，世界", "type 你好，世界", "clipboard_set old text"},
       "old text"},
      {"a failed restore is not the command's failure",
       {},
       "old text",
       {{"clipboard_set old", "gone"}},
       false,
       concat({{"clipboard_get", "clipboard_set 你好，世界"},
               PASTE_CTRL_V,
               {"clipboard_wait", "clipboard_set old text"}}),
       "你好，世界"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakePlatform platform;
    platform.conventions = c.desktop;
    platform.input = std::make_shared<test::FakeInput>();
    platform.input->set_clipboard(c.clipboard);
    for (const auto& [prefix, error] : c.failures) platform.input->fail(prefix, error);
    DesktopAgent agent(test::offline_config(), platform);
    const json message = {{"action", "text"}, {"text", "你好，世界"}};
    if (c.fails) {
      EXPECT_THROW(agent.handle_input(message), std::runtime_error);
    } else {
      EXPECT_NO_THROW(agent.handle_input(message));
    }
    EXPECT_EQ(platform.input->lines(), c.calls);
    EXPECT_EQ(platform.input->clipboard(), c.clipboard_after);
  }
}

TEST(TextEntry, TheOldTextComesBackAfterThePasteHadTime) {
  test::FakePlatform platform;
  platform.input = std::make_shared<test::FakeInput>();
  DesktopAgent agent(test::offline_config(), platform);
  agent.handle_input({{"action", "text"}, {"text", "abc"}});
  const auto calls = platform.input->calls();
  ASSERT_EQ(calls.back().line, "clipboard_set old text");
  const auto chord_end = std::find_if(calls.begin(), calls.end(),
                                      [](const auto& c) { return c.line == "key_up ctrl"; });
  ASSERT_NE(chord_end, calls.end());
  EXPECT_GE(calls.back().at - chord_end->at, std::chrono::milliseconds(20));
}

TEST(TextEntry, WithoutAClipboardTheTextIsTyped) {
  struct NoClipboard : test::FakePlatform {
    std::unique_ptr<Clipboard> open_clipboard() const override { return nullptr; }
  } bare;
  bare.input = std::make_shared<test::FakeInput>();
  DesktopAgent agent(test::offline_config(), bare);
  agent.handle_input({{"action", "text"}, {"text", "a\nb"}});
  agent.handle_input({{"action", "text"}, {"text", ""}});
  agent.handle_input({{"action", "text"}});
  EXPECT_EQ(bare.input->lines(), Lines{"type a\nb"});
}

}  // namespace
}  // namespace orvi
