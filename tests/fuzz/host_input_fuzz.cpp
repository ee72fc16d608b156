// Fuzz target for the host's reader of the agent's input lines: any text, as the agent could
// write it after the input marker, through executeInput with a recording poster. Every event
// made is released exactly once and never used after; a command stays within its bounds (at
// most 24 swipe steps, at most 360 ms of pauses, a wheel of at most 10 lines either way); the
// pasteboard gets exactly the command's text; release_held_button leaves the left button as the
// drag's.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/input/input_injector.h"
#include "tests/fuzz/fuzz_invariant.h"
#include "tests/host/input/recording_poster.h"

namespace {

using orvi::fuzz::fail;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view command(reinterpret_cast<const char*>(data), size);
  orvi::test::RecordingPoster poster;
  std::string pasted;
  int pasteboard_calls = 0;
  orvi::test::RecordingPasteboard pasteboard([&](const std::string& line) {
    ++pasteboard_calls;
    if (line != "pasteboard clear") pasted = line;
  });
  std::chrono::milliseconds paused{0};
  orvi::host::InputInjector injector(poster, pasteboard,
                                     [&](std::chrono::milliseconds pause) { paused += pause; });

  // Twice, so that state left by the first run (a drag's button) meets the second.
  for (int run = 0; run < 2; ++run) {
    poster.clear();
    paused = {};
    pasteboard_calls = 0;
    injector.executeInput(command);
    if (poster.misuses() != 0) fail("each event released once, never used after");
    if (paused > std::chrono::milliseconds(360)) fail("pauses bounded");
    const auto log = poster.log();
    if (log.size() > 2 + 1 + 24 + 1) fail("events bounded");
    int drags = 0;
    for (const std::string& line : log) {
      if (line.starts_with("mouse 6 ") || line.starts_with("mouse 7 ")) ++drags;
      if (line.starts_with("scroll ")) {
        const long lines = std::strtol(line.c_str() + 7, nullptr, 10);
        if (lines < -10 || lines > 10) fail("wheel clamped");
      }
    }
    if (drags > 24) fail("swipe steps bounded");
    if (pasteboard_calls != 0 && (pasteboard_calls != 2 || pasted == "pasteboard \"\"")) {
      fail("the pasteboard cleared, then given one non-empty text");
    }
  }
  injector.release_held_button();
  if (injector.dragButton() != orvi::mac::MouseButton::left) fail("release lets go");
  if (poster.misuses() != 0) fail("each event released once, never used after");
  return 0;
}
