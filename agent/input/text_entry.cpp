// Text from a controller enters through the clipboard and the paste chord, which carries any
// script an input method could produce; typing key by key is the fallback. The user's own
// clipboard text is put back afterwards in every case.

#include <chrono>
#include <exception>
#include <optional>
#include <thread>

#include "agent/input/input_executor.h"

namespace orvi {
namespace {

constexpr auto PASTE_WAIT = std::chrono::milliseconds(20);
// Where the system can tell when the application fetched the pasted text, the old text goes
// back only after that, or after this long: restoring earlier would make a slow application
// paste the user's old text instead.
constexpr double PASTE_FETCH_TIMEOUT_S = 0.25;

}  // namespace

void InputExecutor::input_text(const std::string& text) {
  std::optional<std::string> remembered;
  try {
    remembered = clipboard().get_text();
  } catch (...) {
    // Nothing readable to put back (no clipboard, or content that is not text).
  }

  std::exception_ptr failure;
  try {
    Clipboard& board = clipboard();
    board.set_text(text);
    hotkey(platform_.paste_keys());
    std::this_thread::sleep_for(PASTE_WAIT);
    board.wait_until_fetched(PASTE_FETCH_TIMEOUT_S);
  } catch (...) {
    try {
      synthesizer().type_text(text);
    } catch (...) {
      failure = std::current_exception();
    }
  }

  if (remembered) {
    try {
      clipboard().set_text(*remembered);
    } catch (...) {
      // The text was entered; losing the old clipboard content does not undo that.
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace orvi
