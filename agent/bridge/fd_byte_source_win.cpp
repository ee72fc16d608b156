#include "agent/bridge/bridge_input.h"

namespace orvi {

// The host app that feeds the agent pictures over its standard input exists on macOS only; a
// Windows agent's input never carries its lines, so it is never read.
FdByteSource::FdByteSource(int /*fd*/) : fd_(-1) {}

FdByteSource::~FdByteSource() = default;

void FdByteSource::interrupt() {}

std::size_t FdByteSource::read_some(char* /*into*/, std::size_t /*size*/) {
  return 0;
}

}  // namespace orvi
