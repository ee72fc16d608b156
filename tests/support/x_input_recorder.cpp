/*
 * Runs one X client on its own event thread: its full-screen window records the pointer and key
 * input it gets, and the client owns and requests the clipboard. Public methods either read the
 * recorded events under the mutex, waking on the condition variable, or post a task for the event
 * thread, which is the only thread to use the display after construction. Tasks wake that thread
 * through a pipe it polls beside the X connection. Clipboard requests this client makes are
 * matched to their SelectionNotify replies in order through a queue. Owned texts larger than one
 * part are served piece by piece as the requestor deletes each part.
 */
#include "tests/support/x_input_recorder.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/x11/x_errors.h"

namespace orvi::test {

struct XInputRecorder::State {
  Display* display = nullptr;
  Window window = 0;
  Atom clipboard = 0, utf8 = 0, targets = 0, incr = 0, paste_property = 0, read_property = 0;
  // Self-pipe: post() writes to wake[1] and loop() polls wake[0] next to the X connection, so a
  // task posted while the thread sleeps in poll() runs at once.
  int wake[2] = {-1, -1};
  std::thread thread;

  // Guards events, tasks, stopping and owns, the fields other threads read or write; the fields
  // below are touched only on the event thread.
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<XInputEvent> events;
  std::deque<std::function<void()>> tasks;
  bool stopping = false;
  // Read by owns_clipboard() on test threads, so it is kept under the mutex although only the
  // event thread writes it.
  bool owns = false;

  // Event-thread state.
  std::string owned_text;
  // Part size in bytes for INCR transfers; 0 sends the whole text in one property.
  std::size_t increment = 0;
  // Set while read_clipboard() waits; the SelectionNotify of a read fills it and then clears it.
  std::optional<std::promise<std::optional<std::string>>> pending_read;
  struct Transfer {
    Window requestor;
    Atom property;
    std::size_t offset;
  };
  // One entry per INCR transfer still running, found again by requestor window and property;
  // offset counts the bytes already sent.
  std::vector<Transfer> transfers;
  // Our clipboard requests in flight: true for a paste, false for a read.
  std::deque<bool> conversions;

  void record(XInputEvent e) {
    {
      std::lock_guard lock(mutex);
      events.push_back(std::move(e));
    }
    // Notified after the lock is released, so woken waiters do not block on it at once.
    changed.notify_all();
  }

  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex);
      tasks.push_back(std::move(task));
    }
    // Any byte wakes the loop, which drains the pipe; if a write fails on a full non-blocking
    // pipe, the bytes already in it still wake the loop.
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(wake[1], &byte, 1);
  }

  // The keysym a client would see now: the mapping is read fresh, since the agent may have
  // just mapped a spare key code for a character.
  unsigned long keysym_of(unsigned int keycode, unsigned int state) const {
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(keycode), 1, &per);
    if (!syms) return NoSymbol;
    KeySym sym = syms[0];
    // With Shift held the second column is used when the mapping has one; a key mapped with a
    // single symbol gets that symbol's upper case instead, e.g. a key mapped only to a gives A.
    if (state & ShiftMask) {
      if (per > 1 && syms[1] != NoSymbol) {
        sym = syms[1];
      } else {
        KeySym lower = NoSymbol, upper = NoSymbol;
        XConvertCase(syms[0], &lower, &upper);
        sym = upper;
      }
    }
    XFree(syms);
    return sym;
  }

  std::optional<std::string> take(Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // Asks for the whole property (the length is in 32-bit units) and deletes it while reading, as
    // the selection protocol expects of a requestor; for 8-bit data, items is the byte count.
    if (XGetWindowProperty(display, window, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type,
                           &format, &items, &after, &data) != Success ||
        !data) {
      return std::nullopt;
    }
    std::string text(reinterpret_cast<char*>(data), items);
    XFree(data);
    return text;
  }

  void serve(const XSelectionRequestEvent& r) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = r.requestor;
    reply.xselection.selection = r.selection;
    reply.xselection.target = r.target;
    reply.xselection.time = r.time;
    reply.xselection.property = None;
    // A requestor that names no property gets the reply on the target atom, as the selection
    // protocol allows.
    const Atom property = r.property != None ? r.property : r.target;
    bool owned = false;
    {
      std::lock_guard lock(mutex);
      owned = owns;
    }
    // Only TARGETS and UTF8_STRING are answered; any other target, or a request that comes after
    // ownership was lost, keeps property None, which tells the requestor it was refused.
    if (owned && r.target == targets) {
      const long list[] = {static_cast<long>(targets), static_cast<long>(utf8)};
      XChangeProperty(display, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list), 2);
      reply.xselection.property = property;
    } else if (owned && r.target == utf8) {
      // Texts longer than one part go through INCR: the property gets type INCR with the total
      // size, and the requestor's window is watched for PropertyDelete so continue_transfer can
      // send each part. E.g. 10 bytes with increment 4 go as 4, 4, 2, then an empty part.
      if (increment != 0 && owned_text.size() > increment) {
        XSelectInput(display, r.requestor, PropertyChangeMask);
        const long size = static_cast<long>(owned_text.size());
        XChangeProperty(display, r.requestor, property, incr, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        transfers.push_back({r.requestor, property, 0});
      } else {
        XChangeProperty(display, r.requestor, property, utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(owned_text.data()),
                        static_cast<int>(owned_text.size()));
      }
      reply.xselection.property = property;
    }
    XSendEvent(display, r.requestor, False, NoEventMask, &reply);
    XFlush(display);
  }

  // The requestor deleted the last part: send the next, or the empty one that ends it.
  void continue_transfer(const XPropertyEvent& e) {
    for (auto it = transfers.begin(); it != transfers.end(); ++it) {
      if (it->requestor != e.window || it->property != e.atom) continue;
      // The remaining count is clamped so the subtraction cannot wrap if owned_text was replaced
      // by a shorter text mid-transfer; at offset 8 of 10 with increment 4 this sends 2, and the
      // next deletion sends 0, which ends the transfer and erases it.
      const std::size_t length =
          std::min(increment, owned_text.size() - std::min(it->offset, owned_text.size()));
      XChangeProperty(display, it->requestor, it->property, utf8, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(owned_text.data() + it->offset),
                      static_cast<int>(length));
      it->offset += length;
      if (length == 0) transfers.erase(it);
      XFlush(display);
      return;
    }
  }

  void handle(XEvent& e) {
    switch (e.type) {
      case ButtonPress:
      case ButtonRelease:
        record({e.type == ButtonPress ? XInputEvent::Kind::button_press
                                      : XInputEvent::Kind::button_release,
                e.xbutton.x_root,
                e.xbutton.y_root,
                e.xbutton.button,
                e.xbutton.state,
                0,
                e.xbutton.time,
                {}});
        break;
      case MotionNotify:
        record({XInputEvent::Kind::motion,
                e.xmotion.x_root,
                e.xmotion.y_root,
                0,
                e.xmotion.state,
                0,
                e.xmotion.time,
                {}});
        break;
      case KeyPress:
      case KeyRelease: {
        const unsigned long sym = keysym_of(e.xkey.keycode, e.xkey.state);
        record({e.type == KeyPress ? XInputEvent::Kind::key_press : XInputEvent::Kind::key_release,
                e.xkey.x_root,
                e.xkey.y_root,
                0,
                e.xkey.state,
                sym,
                e.xkey.time,
                {}});
        // What an editor does with Ctrl+V: ask the clipboard owner for its text.
        if (e.type == KeyPress && (sym == XK_v || sym == XK_V) && (e.xkey.state & ControlMask)) {
          XConvertSelection(display, clipboard, utf8, paste_property, window, e.xkey.time);
          // Pushed in request order; the SelectionNotify case pops from the front, which is how
          // the reply is known to be a paste.
          conversions.push_back(true);
          XFlush(display);
        }
        break;
      }
      case SelectionNotify: {
        // Replies meant for other windows, or arriving with no request outstanding, are ignored.
        if (e.xselection.requestor != window || conversions.empty()) break;
        // Owners answer in the order asked.
        const bool paste = conversions.front();
        conversions.pop_front();
        std::optional<std::string> text;
        if (e.xselection.property != None) text = take(e.xselection.property);
        if (paste) {
          // A refused or unreadable conversion is recorded with the text (refused).
          record({XInputEvent::Kind::paste, 0, 0, 0, 0, 0, e.xselection.time,
                  text.value_or("(refused)")});
        } else if (pending_read) {
          pending_read->set_value(text);
          pending_read.reset();
        }
        break;
      }
      case SelectionRequest:
        serve(e.xselectionrequest);
        break;
      case SelectionClear: {
        // A notice from before our latest take-over may arrive after it: ask the server.
        const bool still = XGetSelectionOwner(display, clipboard) == window;
        std::lock_guard lock(mutex);
        owns = still;
        break;
      }
      case PropertyNotify:
        // Only deletions on other clients' windows belong to INCR transfers; this window also gets
        // PropertyDelete when take() removes the paste and read properties.
        if (e.xproperty.state == PropertyDelete && e.xproperty.window != window) {
          continue_transfer(e.xproperty);
        }
        break;
      default:
        break;
    }
  }

  void loop() {
    while (true) {
      // Tasks are swapped out and run without the mutex, since tasks such as the one in
      // own_clipboard lock it themselves and the mutex is not recursive.
      std::deque<std::function<void()>> todo;
      {
        std::lock_guard lock(mutex);
        // Once stopping is set the loop returns here; the destructor's empty task only serves to
        // wake poll().
        if (stopping) return;
        todo.swap(tasks);
      }
      for (auto& task : todo) task();
      // Events Xlib has already read into its queue would not make the socket readable, so they
      // are handled before sleeping in poll(); XPending also flushes pending requests.
      while (XPending(display) > 0) {
        XEvent e;
        XNextEvent(display, &e);
        handle(e);
      }
      pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake[0], POLLIN, 0}};
      // Sleeps with no time-out until the server sends something or a task is posted.
      poll(fds, 2, -1);
      char drain[64];
      // The pipe is non-blocking, so this empties it and stops at EAGAIN instead of waiting.
      while (::read(wake[0], drain, sizeof drain) > 0) {
      }
    }
  }
};

XInputRecorder::XInputRecorder(const std::string& display) : state_(std::make_unique<State>()) {
  State& s = *state_;
  // A requestor window may vanish while a transfer runs; that must not end the test.
  install_x_error_handler();
  s.display = XOpenDisplay(display.c_str());
  if (!s.display) throw std::runtime_error("cannot open " + display);
  Display* d = s.display;
  const int screen = DefaultScreen(d);
  XSetWindowAttributes attributes{};
  // Override-redirect keeps any window manager from moving or decorating the window, so it lies
  // over the whole screen exactly as created.
  attributes.override_redirect = True;
  attributes.background_pixel = BlackPixel(d, screen);
  // ButtonMotionMask reports motion only while a button is held; PropertyChangeMask brings the
  // PropertyNotify events of this window.
  attributes.event_mask = ButtonPressMask | ButtonReleaseMask | ButtonMotionMask | KeyPressMask |
                          KeyReleaseMask | StructureNotifyMask | PropertyChangeMask;
  s.window = XCreateWindow(d, RootWindow(d, screen), 0, 0, DisplayWidth(d, screen),
                           DisplayHeight(d, screen), 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
  s.clipboard = XInternAtom(d, "CLIPBOARD", False);
  s.utf8 = XInternAtom(d, "UTF8_STRING", False);
  s.targets = XInternAtom(d, "TARGETS", False);
  s.incr = XInternAtom(d, "INCR", False);
  s.paste_property = XInternAtom(d, "RECORDER_PASTE", False);
  s.read_property = XInternAtom(d, "RECORDER_READ", False);
  XMapRaised(d, s.window);
  XEvent e;
  // XSetInputFocus fails with BadMatch on a window that is not yet viewable, so the map is awaited
  // first.
  do {
    XWindowEvent(d, s.window, StructureNotifyMask, &e);
  } while (e.type != MapNotify);
  // Keys go to the focus window; without a window manager nobody else sets it.
  XSetInputFocus(d, s.window, RevertToPointerRoot, CurrentTime);
  // Makes the focus change take effect on the server before the constructor returns, so the first
  // keys a test sends reach this window.
  XSync(d, False);
  // The pipe must exist before the thread starts, since loop() polls it at once.
  if (pipe2(s.wake, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe failed");
  // s lives in the heap object held by state_, so its address stays valid for the thread's whole
  // life.
  s.thread = std::thread([&s] { s.loop(); });
}

XInputRecorder::~XInputRecorder() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->post([] {});
  // Joining before the display is closed keeps the thread from using the display after it is gone.
  state_->thread.join();
  XDestroyWindow(state_->display, state_->window);
  XCloseDisplay(state_->display);
  ::close(state_->wake[0]);
  ::close(state_->wake[1]);
}

std::vector<XInputEvent> XInputRecorder::events() const {
  std::lock_guard lock(state_->mutex);
  return state_->events;
}

std::vector<XInputEvent> XInputRecorder::events(XInputEvent::Kind kind) const {
  std::vector<XInputEvent> out;
  // events() copies the list under the lock, so the filtering runs without holding it.
  for (auto& e : events()) {
    if (e.kind == kind) out.push_back(e);
  }
  return out;
}

void XInputRecorder::clear() {
  std::lock_guard lock(state_->mutex);
  state_->events.clear();
}

bool XInputRecorder::wait_until(const std::function<bool(const std::vector<XInputEvent>&)>& done,
                                std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  // done runs with the mutex held, so it must not call events() or other locking methods; the
  // result is done's value when the wait ends.
  return state_->changed.wait_for(lock, timeout, [&] { return done(state_->events); });
}

bool XInputRecorder::wait_for(XInputEvent::Kind kind, std::size_t count,
                              std::chrono::milliseconds timeout) {
  return wait_until(
      [&](const std::vector<XInputEvent>& events) {
        std::size_t n = 0;
        for (const auto& e : events) n += e.kind == kind;
        return n >= count;
      },
      timeout);
}

void XInputRecorder::own_clipboard(const std::string& text, std::size_t increment) {
  std::promise<void> done;
  // Runs on the event thread, the only user of the display; waiting for done keeps text and the
  // promise, captured by reference, alive while the task runs.
  state_->post([&] {
    State& s = *state_;
    // Text and increment are set before the take-over, so any request served after it sees them.
    s.owned_text = text;
    s.increment = increment;
    XSetSelectionOwner(s.display, s.clipboard, s.window, CurrentTime);
    // Asking the server back is how the X protocol lets a client learn whether its take-over
    // succeeded.
    const bool owned = XGetSelectionOwner(s.display, s.clipboard) == s.window;
    {
      std::lock_guard lock(s.mutex);
      s.owns = owned;
    }
    done.set_value();
  });
  done.get_future().wait();
}

bool XInputRecorder::owns_clipboard() const {
  std::lock_guard lock(state_->mutex);
  return state_->owns;
}

std::optional<std::string> XInputRecorder::read_clipboard(std::chrono::milliseconds timeout) {
  // The task creates pending_read on the event thread and hands back its future through this
  // promise, which the shared_ptr keeps alive for both sides.
  auto started = std::make_shared<std::promise<std::future<std::optional<std::string>>>>();
  state_->post([this, started] {
    State& s = *state_;
    s.pending_read.emplace();
    started->set_value(s.pending_read->get_future());
    // Without an owner no SelectionNotify would come, so the answer is given at once.
    if (XGetSelectionOwner(s.display, s.clipboard) == None) {
      s.pending_read->set_value(std::nullopt);
      s.pending_read.reset();
      return;
    }
    XConvertSelection(s.display, s.clipboard, s.utf8, s.read_property, s.window, CurrentTime);
    s.conversions.push_back(false);
    XFlush(s.display);
  });
  auto text = started->get_future().get();
  // Waits up to timeout for the SelectionNotify case to fill the result.
  if (text.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return text.get();
}

}  // namespace orvi::test
