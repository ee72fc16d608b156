/*
 * Times each library step of the frame path alone: a shared-memory grab of the root window,
 * bilinear scaling with libyuv, TurboJPEG compression and OpenSSL base64. Every buffer lives in
 * the hidden State and is sized in the constructor, so the steps allocate nothing. grab_shm,
 * scale, jpeg and base64 must run in that order, because each reads the buffer the one before it
 * filled; grab_plain feeds nothing.
 */
#include "bench/stream/bare_pipeline.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <libyuv/scale_argb.h>
#include <openssl/evp.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <turbojpeg.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace orvi::bench {
namespace {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
struct ImageDestroyer {
  void operator()(XImage* image) const { XDestroyImage(image); }
};
struct CompressorDestroyer {
  void operator()(void* handle) const { tjDestroy(handle); }
};
struct JpegBufferFree {
  void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

}  // namespace

struct BarePipeline::State {
  // Declared first so that it closes last.
  std::unique_ptr<Display, DisplayCloser> display;
  std::unique_ptr<XImage, ImageDestroyer> image;
  XShmSegmentInfo shm{};
  bool attached = false;
  int width = 0, height = 0, out_width = 0, out_height = 0;
  std::vector<std::uint8_t> scaled;
  std::unique_ptr<void, CompressorDestroyer> compressor{tjInitCompress()};
  std::unique_ptr<unsigned char, JpegBufferFree> jpeg;
  unsigned long jpeg_capacity = 0;
  unsigned long jpeg_size = 0;
  std::vector<unsigned char> base64;
  std::size_t base64_size = 0;

  // Runs before any member is destroyed, so the server detaches while the display is still open,
  // and XSync waits for that before this process detaches.
  ~State() {
    if (attached) {
      XShmDetach(display.get(), &shm);
      XSync(display.get(), False);
    }
    if (image && image->data) {
      shmdt(shm.shmaddr);
      image->data = nullptr;  // XDestroyImage would free() it otherwise
    }
  }
};

BarePipeline::BarePipeline(const std::string& display_name, int width, int height, int out_width,
                           int out_height)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.width = width;
  s.height = height;
  s.out_width = out_width;
  s.out_height = out_height;
  s.display.reset(XOpenDisplay(display_name.c_str()));
  if (!s.display) throw std::runtime_error("cannot open " + display_name);
  Display* d = s.display.get();
  const int screen = DefaultScreen(d);
  s.image.reset(XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap,
                                nullptr, &s.shm, width, height));
  if (!s.image) throw std::runtime_error("XShmCreateImage failed");
  // Sized by bytes_per_line, which row padding can make larger than width times the bytes per
  // pixel.
  s.shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(s.image->bytes_per_line) * height,
                       IPC_CREAT | 0600);
  if (s.shm.shmid < 0) throw std::runtime_error(std::string("shmget: ") + strerror(errno));
  s.shm.shmaddr = static_cast<char*>(shmat(s.shm.shmid, nullptr, 0));
  // Marks the segment for removal at once, so the kernel frees it when the last attachment goes,
  // on any exit path; a failed shmat therefore leaves no segment behind.
  shmctl(s.shm.shmid, IPC_RMID, nullptr);
  if (s.shm.shmaddr == reinterpret_cast<char*>(-1)) {
    throw std::runtime_error(std::string("shmat: ") + strerror(errno));
  }
  s.image->data = s.shm.shmaddr;
  s.shm.readOnly = False;
  // A local Xvfb always accepts the segment; a failure would end the process through Xlib's
  // default error handler, which is the right outcome for a bench.
  s.attached = XShmAttach(d, &s.shm);
  // The round trip makes the server handle the attach before the constructor goes on.
  XSync(d, False);
  if (!s.attached) throw std::runtime_error("XShmAttach failed");

  s.scaled.resize(static_cast<std::size_t>(out_width) * 4 * out_height);
  if (!s.compressor) throw std::runtime_error("tjInitCompress failed");
  // tjBufSize is the worst case for this size at 4:2:0, so with TJFLAG_NOREALLOC the compressor
  // never needs more room.
  s.jpeg_capacity = tjBufSize(out_width, out_height, TJSAMP_420);
  s.jpeg.reset(tjAlloc(static_cast<int>(s.jpeg_capacity)));
  // Four characters for every three bytes, rounded up, plus the NUL that EVP_EncodeBlock writes.
  // For example, 100 bytes of capacity need 4 × 34 + 1 = 137.
  s.base64.resize(4 * ((s.jpeg_capacity + 2) / 3) + 1);
}

BarePipeline::~BarePipeline() = default;

void BarePipeline::grab_shm() {
  Display* d = state_->display.get();
  if (!XShmGetImage(d, DefaultRootWindow(d), state_->image.get(), 0, 0, AllPlanes)) {
    throw std::runtime_error("XShmGetImage failed");
  }
}

void BarePipeline::grab_plain() {
  Display* d = state_->display.get();
  // Xlib allocates a new image on each call, and its pixels are freed unused, so only the grab and
  // its allocation are timed.
  XImage* image =
      XGetImage(d, DefaultRootWindow(d), 0, 0, state_->width, state_->height, AllPlanes, ZPixmap);
  if (!image) throw std::runtime_error("XGetImage failed");
  XDestroyImage(image);
}

void BarePipeline::scale() {
  const State& s = *state_;
  // The source is read at its own row stride. The output is packed at out_width × 4 bytes, the
  // stride that jpeg passes on.
  const int rc =
      libyuv::ARGBScale(reinterpret_cast<const std::uint8_t*>(s.image->data),
                        s.image->bytes_per_line, s.width, s.height, state_->scaled.data(),
                        s.out_width * 4, s.out_width, s.out_height, libyuv::kFilterBilinear);
  if (rc != 0) throw std::runtime_error("ARGBScale failed");
}

void BarePipeline::jpeg(int quality) {
  State& s = *state_;
  unsigned char* buffer = s.jpeg.get();
  // For a preallocated buffer, tjCompress2 takes the room left from jpeg_size and replaces it with
  // the length of the JPEG it wrote.
  s.jpeg_size = s.jpeg_capacity;
  const int rc = tjCompress2(s.compressor.get(), s.scaled.data(), s.out_width, s.out_width * 4,
                             s.out_height, TJPF_BGRX, &buffer, &s.jpeg_size, TJSAMP_420, quality,
                             TJFLAG_NOREALLOC | TJFLAG_FASTDCT);
  if (rc != 0) throw std::runtime_error(tjGetErrorStr2(s.compressor.get()));
}

void BarePipeline::base64() {
  State& s = *state_;
  // The returned length leaves out the NUL: 100 JPEG bytes give 136 characters.
  s.base64_size = static_cast<std::size_t>(
      EVP_EncodeBlock(s.base64.data(), s.jpeg.get(), static_cast<int>(s.jpeg_size)));
}

std::string_view BarePipeline::jpeg_bytes() const {
  // Stays valid until the next jpeg call overwrites the buffer; it is empty before the first call.
  return {reinterpret_cast<const char*>(state_->jpeg.get()), state_->jpeg_size};
}

std::size_t BarePipeline::base64_size() const {
  return state_->base64_size;
}

}  // namespace orvi::bench
