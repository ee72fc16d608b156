#include "host/platform/linux/pasteboard_x11.h"

#include <utility>

#include "agent/platform/x11/clipboard_x11.h"

namespace orvi::host {
namespace {

class ClipboardPasteboard final : public Pasteboard {
 public:
  explicit ClipboardPasteboard(std::unique_ptr<Clipboard> clipboard)
      : clipboard_(std::move(clipboard)) {}

  // Owning the selection with the new text replaces whatever was there: nothing to clear first.
  void clear() override {}
  void set_string(const std::string& text) override { clipboard_->set_text(text); }

 private:
  const std::unique_ptr<Clipboard> clipboard_;
};

}  // namespace

std::unique_ptr<Pasteboard> make_clipboard_pasteboard(std::unique_ptr<Clipboard> clipboard) {
  return std::make_unique<ClipboardPasteboard>(std::move(clipboard));
}

std::unique_ptr<Pasteboard> open_x11_pasteboard() {
  return make_clipboard_pasteboard(open_x11_clipboard());
}

}  // namespace orvi::host
