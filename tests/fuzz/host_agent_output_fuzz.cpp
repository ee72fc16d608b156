// Fuzz target for the host's reading of the agent's output: split into lines however the reads
// fall, and each line sorted by its marker. The first byte chooses the read sizes. Every line is
// valid UTF-8, holds no line feed and keeps within the bound; the lines do not depend on where
// the reads end; a sorted line's payload is the rest of the line after its marker.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "host/shell/agent_output.h"
#include "host/shell/line_splitter.h"
#include "tests/fuzz/fuzz_invariant.h"

namespace {

constexpr std::size_t BOUND = 256;

using orvi::fuzz::fail;

std::vector<std::string> lines_of(std::string_view bytes, std::size_t read_size) {
  orvi::host::LineSplitter splitter(BOUND);
  std::vector<std::string> lines;
  while (!bytes.empty()) {
    const auto chunk = bytes.substr(0, read_size);
    bytes.remove_prefix(chunk.size());
    splitter.feed(chunk, [&](std::string_view line) { lines.emplace_back(line); });
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t read_size = 1 + data[0] % 7;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  const auto whole = lines_of(bytes, bytes.size() + 1);
  if (lines_of(bytes, read_size) != whole) fail("lines depend on the read sizes");
  for (const auto& line : whole) {
    if (line.find('\n') != std::string::npos) fail("line feed inside a line", line);
    if (line.size() > BOUND) fail("line over the bound", line);
    if (!orvi::host::is_valid_utf8(line)) fail("line not valid UTF-8", line);
    const auto sorted = orvi::host::classify_line(line);
    if (!std::string_view(line).ends_with(sorted.payload)) fail("payload not the line's end", line);
    if (sorted.kind == orvi::host::LineKind::log && sorted.payload.size() != line.size()) {
      fail("log line cut", line);
    }
    (void)orvi::host::status_text_for_line(line);
  }
  return 0;
}
