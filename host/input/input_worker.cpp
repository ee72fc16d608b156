#include "host/input/input_worker.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "agent/platform/thread_name.h"

namespace orvi::host {
namespace {

struct Job {
  enum class Kind { command, release };
  Kind kind;
  std::string command;
};

class QueuedInputWorker final : public InputWorker {
 public:
  QueuedInputWorker(BackendOpener open, Sleeper sleep, std::size_t capacity)
      : open_(std::move(open)), sleep_(std::move(sleep)), capacity_(capacity) {
    thread_ = std::thread([this] { run(); });
  }

  ~QueuedInputWorker() override { close(); }

  void close() override {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void post(std::string command) override {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || jobs_.size() >= capacity_) return;
      jobs_.push_back({Job::Kind::command, std::move(command)});
    }
    ready_.notify_one();
  }

  // Never dropped: a full queue of commands must not keep a button down.
  void release_held_button() override {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      jobs_.push_back({Job::Kind::release, {}});
    }
    ready_.notify_one();
  }

 private:
  std::optional<Job> next() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
      if (jobs_.empty()) return std::nullopt;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      // Once closing, only the releases still run.
      if (!closed_ || job.kind == Job::Kind::release) return job;
    }
  }

  bool opened() {
    if (injector_) return true;
    try {
      InjectionBackend backend = open_();
      if (!backend.poster || !backend.pasteboard) return false;
      backend_ = std::move(backend);
      injector_.emplace(*backend_.poster, *backend_.pasteboard, sleep_);
      return true;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "host input: cannot post events: %s\n", e.what());
      return false;
    }
  }

  void run() {
    set_thread_name("host::input");
    while (auto job = next()) {
      if (!opened()) continue;
      try {
        if (job->kind == Job::Kind::release) {
          injector_->release_held_button();
        } else {
          injector_->executeInput(job->command);
        }
      } catch (const std::exception& e) {
        // A pasteboard that fails takes one text with it, never the worker.
        std::fprintf(stderr, "host input: command failed: %s\n", e.what());
      }
    }
    // Closed on the thread that used them, before close() returns.
    injector_.reset();
    backend_ = {};
  }

  const BackendOpener open_;
  const Sleeper sleep_;
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  bool closed_ = false;
  // Only on the worker's thread.
  InjectionBackend backend_;
  std::optional<InputInjector> injector_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<InputWorker> make_input_worker(BackendOpener open, Sleeper sleep,
                                               std::size_t capacity) {
  return std::make_unique<QueuedInputWorker>(std::move(open), std::move(sleep), capacity);
}

}  // namespace orvi::host
