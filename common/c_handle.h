#pragma once
// One shape for owning C handles (Sunshine's safe_ptr): the library's own release function is
// the deleter, named once where the handle type is declared.
//   using ImagePtr = c_ptr<XImage, destroy_x_image>;
//   const c_ptr<XRRMonitorInfo, XRRFreeMonitors> monitors(XRRGetMonitors(...));
// Handles that are values rather than pointers (file descriptors) use c_handle with the value
// that means "no handle": c_handle<int, ::close, -1>. (Not named None: Xlib defines that.)

#include <memory>
#include <utility>

namespace orvi {

template <auto Release>
struct c_release {
  template <class T>
  void operator()(T* handle) const {
    Release(handle);
  }
};

template <class T, auto Release>
using c_ptr = std::unique_ptr<T, c_release<Release>>;

template <class T, auto Release, T Unset>
class c_handle {
 public:
  c_handle() = default;
  explicit c_handle(T handle) : handle_(handle) {}
  c_handle(c_handle&& other) noexcept : handle_(other.release()) {}
  c_handle& operator=(c_handle&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~c_handle() { reset(); }

  T get() const { return handle_; }
  explicit operator bool() const { return handle_ != Unset; }
  T release() { return std::exchange(handle_, Unset); }
  void reset(T handle = Unset) {
    const T old = std::exchange(handle_, handle);
    if (old != Unset) Release(old);
  }

 private:
  T handle_ = Unset;
};

}  // namespace orvi
