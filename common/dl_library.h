#pragma once
// Run-time loading of the macOS frameworks, for the agent and the host app. Neither links a
// framework, so one binary runs on every system and the tests can load our fake library from
// any path.

#include <dlfcn.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "common/c_handle.h"

namespace orvi::mac {

using Library = c_ptr<void, dlclose>;

// Empty when the library cannot be loaded.
inline Library open_library(const std::string& path) {
  return Library(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
}

template <typename Fn>
Fn function(const Library& library, const char* name) {
  if (!library) return nullptr;
  return reinterpret_cast<Fn>(dlsym(library.get(), name));
}

// Exported constants such as kCFBooleanTrue are variables holding a CF object pointer;
// dlsym yields the variable's address, not the object.
inline const void* constant(const Library& library, const char* name) {
  if (!library) return nullptr;
  auto* slot = static_cast<const void* const*>(dlsym(library.get(), name));
  return slot ? *slot : nullptr;
}

// The first library in `paths` that exports every one of `names`; empty when none does.
inline Library open_first_exporting(std::initializer_list<const std::string*> paths,
                                    std::initializer_list<const char*> names) {
  for (const std::string* path : paths) {
    Library library = open_library(*path);
    if (!library) continue;
    bool complete = true;
    for (const char* name : names) complete = complete && dlsym(library.get(), name) != nullptr;
    if (complete) return library;
  }
  return {};
}

// Libraries searched in order, each function taken from the first that exports it. Holds
// them open, so functions found here stay callable while the set lives.
class LibrarySearch {
 public:
  explicit LibrarySearch(std::initializer_list<const std::string*> paths) {
    for (const std::string* path : paths) {
      if (Library library = open_library(*path)) libraries_.push_back(std::move(library));
    }
  }

  template <typename Fn>
  Fn function(const char* name) const {
    for (const Library& library : libraries_) {
      if (auto fn = mac::function<Fn>(library, name)) return fn;
    }
    return nullptr;
  }

 private:
  std::vector<Library> libraries_;
};

}  // namespace orvi::mac
