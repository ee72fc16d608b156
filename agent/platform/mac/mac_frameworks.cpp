#include "agent/platform/mac/mac_frameworks.h"

#include <memory>
#include <utility>

#include "common/dl_library.h"

namespace orvi {
namespace {

// Just enough of the C interfaces to call them; the layouts behind the pointers are opaque.
using Boolean = unsigned char;
using CFIndex = long;
using CFTypeRef = const void*;
using CFAllocatorRef = const void*;
using CFDictionaryRef = const void*;

using AXIsProcessTrustedFn = Boolean (*)();
using AXIsProcessTrustedWithOptionsFn = Boolean (*)(CFDictionaryRef);
using CFDictionaryCreateFn = CFDictionaryRef (*)(CFAllocatorRef, const void**, const void**,
                                                 CFIndex, const void*, const void*);
using CFReleaseFn = void (*)(CFTypeRef);
using CGScreenCaptureAccessFn = bool (*)();

using mac::constant;
using mac::function;
using mac::Library;
using mac::LibrarySearch;
using mac::open_library;

std::optional<bool> call_flag(const Library& library, const char* name) {
  auto fn = function<AXIsProcessTrustedFn>(library, name);
  if (!fn) return std::nullopt;
  return fn() != 0;
}

// ApplicationServices is the umbrella that re-exports CoreGraphics; older systems only
// resolve the screen-capture calls through CoreGraphics itself.
std::optional<bool> call_screen_capture(const MacFrameworkPaths& paths, const char* name) {
  const LibrarySearch graphics({&paths.application_services, &paths.core_graphics});
  if (auto fn = graphics.function<CGScreenCaptureAccessFn>(name)) return fn();
  return std::nullopt;
}

}  // namespace

MacFrameworks::MacFrameworks(MacFrameworkPaths paths) : paths_(std::move(paths)) {}

std::optional<bool> MacFrameworks::ax_is_process_trusted() const {
  Library services = open_library(paths_.application_services);
  return call_flag(services, "AXIsProcessTrusted");
}

std::optional<bool> MacFrameworks::ax_is_process_trusted_with_prompt() const {
  Library services = open_library(paths_.application_services);
  Library foundation = open_library(paths_.core_foundation);
  auto create = function<CFDictionaryCreateFn>(foundation, "CFDictionaryCreate");
  auto release = function<CFReleaseFn>(foundation, "CFRelease");
  CFTypeRef prompt_key = constant(services, "kAXTrustedCheckOptionPrompt");
  CFTypeRef true_value = constant(foundation, "kCFBooleanTrue");
  auto trusted_with_options =
      function<AXIsProcessTrustedWithOptionsFn>(services, "AXIsProcessTrustedWithOptions");
  if (!create || !release || !prompt_key || !true_value || !trusted_with_options) {
    return std::nullopt;
  }

  const void* keys[] = {prompt_key};
  const void* values[] = {true_value};
  // Declared after the libraries, so it is released while CFRelease is still loaded. A null
  // dictionary never reaches the deleter (CFRelease(NULL) would crash).
  auto release_dictionary = [release](const void* dictionary) { release(dictionary); };
  std::unique_ptr<const void, decltype(release_dictionary)> options(
      create(nullptr, keys, values, 1, nullptr, nullptr), release_dictionary);
  if (!options) return std::nullopt;
  return trusted_with_options(options.get()) != 0;
}

std::optional<bool> MacFrameworks::preflight_screen_capture() const {
  return call_screen_capture(paths_, "CGPreflightScreenCaptureAccess");
}

std::optional<bool> MacFrameworks::request_screen_capture() const {
  return call_screen_capture(paths_, "CGRequestScreenCaptureAccess");
}

}  // namespace orvi
