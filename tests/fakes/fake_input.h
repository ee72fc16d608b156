/*
 * FakeInput is owned through shared_ptr, and each Synthesizer or FakeClipboard it opens holds a
 * shared_ptr to it and passes every call through record. record appends to the log under the one
 * mutex and wakes the condition variable that wait_for_line and wait_blocked sleep on. Tests read
 * the log back with lines or calls, and steer it with fail, and with block followed by
 * wait_blocked and release.
 */
#pragma once
// Input facilities for engine tests: a synthesizer and a clipboard that write what the
// engine asked of them into one ordered log of short lines:
//   "move 960,540"  "down left"  "up left"  "double 10,20 left"  "wheel -3"
//   "key_down shift"  "key_up shift"  "type 你好"
//   "clipboard_get"  "clipboard_set 你好"  "clipboard_wait"
// A test can make calls fail or block by the start of their line.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/platform/platform.h"

namespace orvi::test {

class FakeInput : public std::enable_shared_from_this<FakeInput> {
 public:
  using Clock = std::chrono::steady_clock;

  // The time of each call lets a test measure the spacing between calls.
  struct Call {
    std::string line;
    Clock::time_point at;
  };

  // What the clipboard holds; std::nullopt makes reading it fail.
  void set_clipboard(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    clipboard_ = std::move(text);
  }
  std::optional<std::string> clipboard() const {
    std::lock_guard lock(mutex_);
    return clipboard_;
  }

  // Every later call whose line starts with `prefix` throws std::runtime_error(error).
  void fail(std::string prefix, std::string error) {
    std::lock_guard lock(mutex_);
    failures_.push_back({std::move(prefix), std::move(error)});
  }

  // The next call whose line starts with `prefix` waits inside the facility until release().
  void block(std::string prefix) {
    std::lock_guard lock(mutex_);
    block_prefix_ = std::move(prefix);
  }
  // blocked_ is never reset, so this stays true after release().
  bool wait_blocked(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return blocked_; });
  }
  // released_ also stays true, so a block() set after release() records its matching call without
  // waiting.
  void release() {
    {
      std::lock_guard lock(mutex_);
      block_prefix_.reset();
      released_ = true;
    }
    changed_.notify_all();
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(c.line);
    return out;
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Drops only the log; failures, any pending block and the clipboard text stay.
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  // Existing calls are checked before waiting, so a line logged before this call counts.
  bool wait_for_line(const std::string& line,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (const auto& c : calls_) {
        if (c.line == line) return true;
      }
      return false;
    });
  }

  // shared_from_this needs this object already owned by a shared_ptr; the facilities then keep it
  // alive as long as they exist.
  std::unique_ptr<InputSynthesizer> open_synthesizer() {
    return std::make_unique<Synthesizer>(shared_from_this());
  }
  std::unique_ptr<Clipboard> open_clipboard() {
    return std::make_unique<FakeClipboard>(shared_from_this());
  }

 private:
  // The line is logged before any block or failure, so a call that blocks or throws still appears
  // in lines().
  void record(std::string line) {
    std::unique_lock lock(mutex_);
    calls_.push_back({line, Clock::now()});
    changed_.notify_all();
    if (block_prefix_ && line.starts_with(*block_prefix_)) {
      block_prefix_.reset();
      blocked_ = true;
      changed_.notify_all();
      // The wait releases the mutex, letting the test read the log and call release() while the
      // facility's caller stays stuck here.
      changed_.wait(lock, [&] { return released_; });
    }
    // Failures are checked after an unblock; the first registered prefix that matches supplies the
    // error, and unwinding releases the lock.
    for (const auto& [prefix, error] : failures_) {
      if (line.starts_with(prefix)) throw std::runtime_error(error);
    }
  }

  class Synthesizer final : public InputSynthesizer {
   public:
    explicit Synthesizer(std::shared_ptr<FakeInput> log) : log_(std::move(log)) {}
    void move_to(int x, int y) override {
      log_->record("move " + std::to_string(x) + "," + std::to_string(y));
    }
    void button_down(const std::string& b) override { log_->record("down " + b); }
    void button_up(const std::string& b) override { log_->record("up " + b); }
    // The double-click interval argument is not logged.
    void double_click(int x, int y, const std::string& b, double) override {
      log_->record("double " + std::to_string(x) + "," + std::to_string(y) + " " + b);
    }
    void wheel(int notches_up) override { log_->record("wheel " + std::to_string(notches_up)); }
    void key_down(const std::string& k) override { log_->record("key_down " + k); }
    void key_up(const std::string& k) override { log_->record("key_up " + k); }
    void type_text(const std::string& t) override { log_->record("type " + t); }

   private:
    std::shared_ptr<FakeInput> log_;
  };

  class FakeClipboard final : public Clipboard {
   public:
    explicit FakeClipboard(std::shared_ptr<FakeInput> log) : log_(std::move(log)) {}
    std::string get_text() override {
      log_->record("clipboard_get");
      // A failed read is still logged, because record runs before the clipboard is checked.
      auto text = log_->clipboard();
      if (!text) throw std::runtime_error("clipboard unreadable");
      return *text;
    }
    void set_text(const std::string& text) override {
      // Stores the text after logging it, so a later get_text returns it.
      log_->record("clipboard_set " + text);
      log_->set_clipboard(text);
    }
    // Only logs; it returns at once.
    void wait_until_fetched(double) override { log_->record("clipboard_wait"); }

   private:
    std::shared_ptr<FakeInput> log_;
  };

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
  // Holds text from the start, so get_text succeeds until a test sets std::nullopt.
  std::optional<std::string> clipboard_ = "old text";
  std::vector<std::pair<std::string, std::string>> failures_;
  std::optional<std::string> block_prefix_;
  bool blocked_ = false;
  bool released_ = false;
};

}  // namespace orvi::test
