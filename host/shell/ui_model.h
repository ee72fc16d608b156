#pragma once
// The window's labels and buttons as the app delegate writes them (main thread only). The Qt
// window follows them; tests read them without a window.

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace orvi::host {

class Label {
 public:
  explicit Label(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  void set_text(std::string text) {
    text_ = std::move(text);
    for (auto& observer : observers_) observer();
  }
  void observe(std::function<void()> observer) { observers_.push_back(std::move(observer)); }

 private:
  std::string text_;
  std::vector<std::function<void()>> observers_;
};

class Button {
 public:
  explicit Button(std::string title) : title_(std::move(title)) {}
  const std::string& title() const { return title_; }
  bool enabled() const { return enabled_; }
  void set_enabled(bool enabled) {
    enabled_ = enabled;
    for (auto& observer : observers_) observer();
  }
  void observe(std::function<void()> observer) { observers_.push_back(std::move(observer)); }

 private:
  std::string title_;
  bool enabled_ = true;
  std::vector<std::function<void()>> observers_;
};

}  // namespace orvi::host
