#pragma once
// A fuzz target's invariant that does not hold: said on standard error (with the text that
// broke it, when there is one), then the run aborts so that the fuzzer keeps the input.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace orvi::fuzz {

[[noreturn]] inline void fail(const char* broken, std::string_view detail = {}) {
  std::fprintf(stderr, "invariant broken: %s\n", broken);
  if (!detail.empty()) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

}  // namespace orvi::fuzz
