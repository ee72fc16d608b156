#include "agent/platform/x11/clipboard_x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/c_handle.h"
#include "agent/platform/thread_name.h"
#include "agent/platform/utf8.h"
#include "common/x11/x_display.h"
#include "common/x11/x_errors.h"

namespace orvi {
namespace {

using Clock = std::chrono::steady_clock;
using FileDescriptor = c_handle<int, ::close, -1>;

// How long the current owner may take to answer a request for its text, and then between
// two parts of a text sent in increments.
constexpr auto READ_TIMEOUT = std::chrono::seconds(1);

std::string latin1_to_utf8(std::string_view bytes) {
  std::u32string chars;
  chars.reserve(bytes.size());
  for (unsigned char b : bytes) chars.push_back(b);
  return encode_utf8(chars);
}

std::string utf8_to_latin1(std::string_view text) {
  std::string out;
  for (char32_t c : decode_utf8(text)) out.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
  return out;
}

struct Atoms {
  Atom clipboard, targets, timestamp, utf8_string, text, incr, transfer, time_probe;
};

// One connection to the server with the thread that serves it. Once the connection is lost
// the thread ends, pending and later calls fail, and the owner replaces the whole object.
class ClipboardConnection {
 public:
  ClipboardConnection() {
    Display* d = x_.get();
    const char* names[] = {"CLIPBOARD", "TARGETS", "TIMESTAMP",         "UTF8_STRING",
                           "TEXT",      "INCR",    "ORVI_CLIPBOARD_IN", "ORVI_TIME_PROBE"};
    Atom atoms[8];
    XInternAtoms(d, const_cast<char**>(names), 8, False, atoms);
    atoms_ = {atoms[0], atoms[1], atoms[2], atoms[3], atoms[4], atoms[5], atoms[6], atoms[7]};
    window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, window_, PropertyChangeMask);
    long units = XExtendedMaxRequestSize(d);
    if (units == 0) units = XMaxRequestSize(d);
    max_property_bytes_ = static_cast<std::size_t>(units) * 4 - 256;
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe failed");
    wake_read_.reset(wake[0]);
    wake_write_.reset(wake[1]);
    XFlush(d);
    thread_ = std::thread([this] { loop(); });
  }

  ~ClipboardConnection() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake();
    thread_.join();
    if (!x_.trap.lost()) {
      XDestroyWindow(x_.get(), window_);
      x_.trap.check();
    }
  }

  bool lost() const { return x_.trap.lost(); }

  std::string get_text() {
    std::future<std::string> text = call([this] { return start_read(); });
    if (text.wait_for(READ_TIMEOUT * 2) != std::future_status::ready) {
      throw std::runtime_error("the clipboard did not answer in time");
    }
    return text.get();
  }

  void set_text(const std::string& text) {
    call([this, &text] { own(text); });
  }

  void wait_until_fetched(double timeout_s) {
    std::unique_lock lock(mutex_);
    fetched_.wait_for(lock, std::chrono::duration<double>(timeout_s),
                      [this] { return fetches_ > fetches_at_set_ || !owned_; });
  }

 private:
  struct Read {
    std::promise<std::string> result;
    Atom target;
    bool incremental = false;
    std::string data;
    Atom type = None;
    Clock::time_point deadline;
  };

  // Runs `task` on the selection thread, which does all the X work, and returns its result.
  template <class F>
  auto call(F task) -> decltype(task()) {
    auto job = std::make_shared<std::packaged_task<decltype(task())()>>(std::move(task));
    auto result = job->get_future();
    {
      std::lock_guard lock(mutex_);
      if (ended_) throw std::runtime_error(X_CONNECTION_LOST);
      tasks_.push_back([job] { (*job)(); });
    }
    wake();
    try {
      return result.get();
    } catch (const std::future_error&) {
      // The thread ended with the connection and dropped the task unrun.
      throw std::runtime_error(X_CONNECTION_LOST);
    }
  }

  void wake() {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(wake_write_.get(), &byte, 1);
  }

  void loop() {
    set_thread_name("agent::clipboard");
    Display* d = x_.get();
    while (true) {
      std::deque<std::function<void()>> tasks;
      bool stopping = false;
      {
        std::lock_guard lock(mutex_);
        tasks.swap(tasks_);
        stopping = stopping_;
      }
      if (stopping) break;
      for (auto& task : tasks) task();
      while (!x_.trap.lost() && XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        on_event(event);
      }
      if (x_.trap.lost()) break;
      if (read_ && Clock::now() >= read_->deadline) {
        finish_read(std::make_exception_ptr(
            std::runtime_error("the clipboard owner did not answer in time")));
      }
      int timeout_ms = -1;
      if (read_) {
        timeout_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          read_->deadline - Clock::now())
                                          .count()) +
                     1;
        timeout_ms = std::max(timeout_ms, 0);
      }
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
      poll(fds, 2, timeout_ms);
      char drain[64];
      while (::read(wake_read_.get(), drain, sizeof drain) > 0) {
      }
    }
    const bool lost = x_.trap.lost();
    if (read_) {
      finish_read(std::make_exception_ptr(
          std::runtime_error(lost ? X_CONNECTION_LOST : "the clipboard closed")));
    }
    std::deque<std::function<void()>> unrun;
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      owned_ = false;
      unrun.swap(tasks_);
    }
    fetched_.notify_all();
  }

  // A server timestamp for taking the selection: ICCCM asks owners not to use CurrentTime,
  // so that requests made before the change can be told from later ones. Waits with poll,
  // not XIfEvent: on a lost connection XIfEvent never returns.
  Time server_time() {
    Display* d = x_.get();
    XChangeProperty(d, window_, atoms_.time_probe, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
    struct Match {
      Window window;
      Atom atom;
    } match{window_, atoms_.time_probe};
    const auto deadline = Clock::now() + READ_TIMEOUT;
    while (true) {
      XEvent event;
      if (XCheckIfEvent(
              d, &event,
              [](Display*, XEvent* e, XPointer arg) -> Bool {
                const auto* m = reinterpret_cast<const Match*>(arg);
                return e->type == PropertyNotify && e->xproperty.window == m->window &&
                       e->xproperty.atom == m->atom;
              },
              reinterpret_cast<XPointer>(&match))) {
        return event.xproperty.time;
      }
      if (x_.trap.lost()) throw std::runtime_error(X_CONNECTION_LOST);
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) throw std::runtime_error("the X server did not answer in time");
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(left) + 1);
    }
  }

  void own(const std::string& text) {
    Display* d = x_.get();
    const Time time = server_time();
    text_ = text;
    XSetSelectionOwner(d, atoms_.clipboard, window_, time);
    const Window owner = XGetSelectionOwner(d, atoms_.clipboard);
    if (x_.trap.lost()) throw std::runtime_error(X_CONNECTION_LOST);
    if (owner != window_) {
      throw std::runtime_error("another application kept the clipboard");
    }
    owned_since_ = time;
    std::lock_guard lock(mutex_);
    owned_ = true;
    fetches_at_set_ = fetches_;
  }

  std::future<std::string> start_read() {
    std::promise<std::string> result;
    auto future = result.get_future();
    if (read_) {
      result.set_exception(
          std::make_exception_ptr(std::runtime_error("a clipboard read is already in progress")));
      return future;
    }
    // The server, not our record, says who owns the selection now: the SelectionClear that
    // tells us another client took it over may still be unread.
    const Window owner = XGetSelectionOwner(x_.get(), atoms_.clipboard);
    if (x_.trap.lost()) {
      result.set_exception(std::make_exception_ptr(std::runtime_error(X_CONNECTION_LOST)));
      return future;
    }
    if (owner == window_) {
      result.set_value(text_);
      return future;
    }
    if (owner == None) {
      result.set_value("");
      return future;
    }
    read_.emplace(Read{});  // clang 14 cannot yet see the member initializers here
    read_->result = std::move(result);
    request(atoms_.utf8_string);
    return future;
  }

  void request(Atom target) {
    read_->target = target;
    read_->deadline = Clock::now() + READ_TIMEOUT;
    XDeleteProperty(x_.get(), window_, atoms_.transfer);
    XConvertSelection(x_.get(), atoms_.clipboard, target, atoms_.transfer, window_, CurrentTime);
    XFlush(x_.get());
  }

  void finish_read(std::exception_ptr error) {
    if (error) {
      read_->result.set_exception(error);
    } else if (read_->type == XA_STRING) {
      read_->result.set_value(latin1_to_utf8(read_->data));
    } else {
      read_->result.set_value(std::move(read_->data));
    }
    read_.reset();
  }

  // Takes the transfer property off our window: its type and bytes.
  std::optional<std::pair<Atom, std::string>> take_property() {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* raw = nullptr;
    if (XGetWindowProperty(x_.get(), window_, atoms_.transfer, 0, LONG_MAX / 4, True,
                           AnyPropertyType, &type, &format, &items, &after, &raw) != Success) {
      return std::nullopt;
    }
    const c_ptr<unsigned char, XFree> data(raw);
    std::string bytes;
    if (data && format == 8) bytes.assign(reinterpret_cast<char*>(data.get()), items);
    return std::pair{type, std::move(bytes)};
  }

  void on_event(const XEvent& event) {
    switch (event.type) {
      case SelectionRequest:
        serve(event.xselectionrequest);
        break;
      case SelectionClear:
        if (event.xselectionclear.selection == atoms_.clipboard) {
          text_.clear();
          std::lock_guard lock(mutex_);
          owned_ = false;
          fetched_.notify_all();
        }
        break;
      case SelectionNotify:
        if (read_ && event.xselection.requestor == window_ &&
            event.xselection.selection == atoms_.clipboard) {
          on_converted(event.xselection);
        }
        break;
      case PropertyNotify:
        if (read_ && read_->incremental && event.xproperty.window == window_ &&
            event.xproperty.atom == atoms_.transfer && event.xproperty.state == PropertyNewValue) {
          on_increment();
        }
        break;
      default:
        break;
    }
  }

  void on_converted(const XSelectionEvent& event) {
    if (event.property == None) {
      // Older owners offer only Latin-1 text.
      if (read_->target == atoms_.utf8_string) {
        request(XA_STRING);
      } else {
        finish_read(std::make_exception_ptr(std::runtime_error("the clipboard holds no text")));
      }
      return;
    }
    auto property = take_property();
    if (!property) {
      finish_read(std::make_exception_ptr(std::runtime_error("cannot read the clipboard text")));
      return;
    }
    if (property->first == atoms_.incr) {
      // Deleting the INCR property (done by take_property) asks the owner for the parts.
      read_->incremental = true;
      read_->deadline = Clock::now() + READ_TIMEOUT;
      return;
    }
    read_->type = property->first;
    read_->data = std::move(property->second);
    finish_read(nullptr);
  }

  void on_increment() {
    auto property = take_property();
    if (!property) {
      finish_read(std::make_exception_ptr(std::runtime_error("cannot read the clipboard text")));
      return;
    }
    if (property->second.empty()) {
      finish_read(nullptr);  // a part of zero length ends the transfer
      return;
    }
    read_->type = property->first;
    read_->data += property->second;
    read_->deadline = Clock::now() + READ_TIMEOUT;
  }

  void serve(const XSelectionRequestEvent& request) {
    Display* d = x_.get();
    XEvent reply{};
    XSelectionEvent& notify = reply.xselection;
    notify.type = SelectionNotify;
    notify.display = d;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.time = request.time;
    notify.property = None;
    bool owned = false;
    {
      std::lock_guard lock(mutex_);
      owned = owned_;
    }
    // Obsolete clients name no property; the target then serves as one.
    const Atom property = request.property != None ? request.property : request.target;
    if (owned && request.selection == atoms_.clipboard && request.owner == window_ &&
        (request.time == CurrentTime || request.time >= owned_since_) &&
        answer(request.requestor, request.target, property)) {
      notify.property = property;
    }
    XSendEvent(d, request.requestor, False, NoEventMask, &reply);
    // The requestor may be gone already; its error must not count against later requests.
    x_.trap.check();
  }

  bool answer(Window requestor, Atom target, Atom property) {
    Display* d = x_.get();
    if (target == atoms_.targets) {
      const long targets[] = {static_cast<long>(atoms_.targets),
                              static_cast<long>(atoms_.timestamp),
                              static_cast<long>(atoms_.utf8_string), static_cast<long>(atoms_.text),
                              static_cast<long>(XA_STRING)};
      XChangeProperty(d, requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(targets), 5);
      return true;
    }
    if (target == atoms_.timestamp) {
      const long time = static_cast<long>(owned_since_);
      XChangeProperty(d, requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&time), 1);
      return true;
    }
    std::string bytes;
    Atom type = None;
    if (target == atoms_.utf8_string || target == atoms_.text) {
      bytes = text_;
      type = atoms_.utf8_string;
    } else if (target == XA_STRING) {
      bytes = utf8_to_latin1(text_);
      type = XA_STRING;
    } else {
      return false;
    }
    // Text past one request would need the INCR protocol; refusing is the honest answer.
    if (bytes.size() > max_property_bytes_) return false;
    XChangeProperty(d, requestor, property, type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(bytes.data()),
                    static_cast<int>(bytes.size()));
    {
      std::lock_guard lock(mutex_);
      ++fetches_;
    }
    fetched_.notify_all();
    return true;
  }

  XConnection x_;
  Atoms atoms_{};
  Window window_ = 0;
  std::size_t max_property_bytes_ = 0;
  // Written by any thread to wake the selection thread from its poll.
  FileDescriptor wake_read_;
  FileDescriptor wake_write_;

  // Selection-thread state.
  std::string text_;
  Time owned_since_ = CurrentTime;
  std::optional<Read> read_;

  // Shared with the callers' thread.
  std::mutex mutex_;
  std::condition_variable fetched_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  bool ended_ = false;  // the thread is gone: no task runs any more
  bool owned_ = false;
  std::uint64_t fetches_ = 0;
  std::uint64_t fetches_at_set_ = 0;

  std::thread thread_;
};

// Outlives X server restarts: a lost connection fails the call that found it, and the next
// call opens a new one (or fails while there is no server).
class X11Clipboard final : public Clipboard {
 public:
  X11Clipboard() : connection_(std::make_unique<ClipboardConnection>()) {}

  std::string get_text() override { return connection().get_text(); }
  void set_text(const std::string& text) override { connection().set_text(text); }
  void wait_until_fetched(double timeout_s) override {
    if (connection_) connection_->wait_until_fetched(timeout_s);
  }

 private:
  ClipboardConnection& connection() {
    if (connection_ && connection_->lost()) connection_.reset();
    if (!connection_) connection_ = std::make_unique<ClipboardConnection>();
    return *connection_;
  }

  std::unique_ptr<ClipboardConnection> connection_;
};

}  // namespace

std::unique_ptr<Clipboard> open_x11_clipboard() {
  return std::make_unique<X11Clipboard>();
}

}  // namespace orvi
