// Fuzz target for the reader of the host app's lines. The first bytes choose small limits and
// the sizes of the reads; the rest is the input. The records must not depend on how the input
// is cut into reads, each JPEG must be exactly the bytes after its header, the line buffer stays
// bounded, and every byte is read exactly once.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent/bridge/bridge_input.h"
#include "tests/fuzz/fuzz_invariant.h"

namespace {

using orvi::BridgeRecord;

using orvi::fuzz::fail;

struct Run {
  std::vector<BridgeRecord> records;
  std::size_t peak = 0;
};

// With a pool, each JPEG's buffer is given back, as the engine does once the frame is written,
// so that later JPEGs are read into buffers of earlier ones of other sizes.
Run read_all(const std::string& input, std::vector<std::size_t> pieces,
             const orvi::BridgeInputLimits& limits, orvi::FrameBufferPool* pool = nullptr) {
  orvi::MemoryByteSource source(input, std::move(pieces));
  orvi::BridgeInputReader reader(source, limits, pool);
  Run run;
  while (auto r = reader.next()) {
    run.records.push_back(*r);
    if (pool && r->kind == BridgeRecord::Kind::frame_bytes) pool->give_back(std::move(r->payload));
  }
  if (reader.consumed() != input.size() || source.offset() != input.size()) {
    fail("every byte is read once");
  }
  run.peak = reader.peak_buffered();
  return run;
}

bool same(const std::vector<BridgeRecord>& a, const std::vector<BridgeRecord>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind != b[i].kind || a[i].payload != b[i].payload || a[i].offset != b[i].offset ||
        a[i].line_offset != b[i].line_offset || a[i].header != b[i].header) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  orvi::BridgeInputLimits limits;
  limits.max_frame_bytes = data[0] % 64;
  limits.max_line = 24 + data[1] % 48;
  limits.max_frame_line = orvi::base64_length(limits.max_frame_bytes) + limits.max_line;
  limits.read_size = 1 + data[2] % 32;
  limits.skip_piece = 1 + data[3] % 16;
  const std::vector<std::size_t> pieces = {1u + data[4] % 16, 1u + data[5] % 64};
  const std::string input(reinterpret_cast<const char*>(data) + 6, size - 6);

  orvi::FrameBufferPool pool(3, 16);
  const Run chosen = read_all(input, pieces, limits, &pool);
  const Run whole = read_all(input, {}, limits);
  const Run bytes = read_all(input, {1}, limits);
  if (!same(chosen.records, whole.records)) fail("records as in one whole read");
  if (!same(chosen.records, bytes.records)) fail("records as in one-byte reads");

  const std::size_t bound = std::max(limits.max_line, limits.max_frame_line) + limits.read_size;
  for (const Run* run : {&chosen, &whole, &bytes}) {
    if (run->peak > bound) fail("line buffer bounded");
  }
  for (const auto& r : chosen.records) {
    if (r.kind != BridgeRecord::Kind::frame_bytes) continue;
    if (r.payload.empty() || r.offset == 0 || input[r.offset - 1] != '\n') {
      fail("a JPEG starts after a line feed");
    }
    if (input.compare(r.offset, r.payload.size(), r.payload) != 0)
      fail("JPEG is the input's bytes");
    // Its header is one line, from its start up to the JPEG.
    const std::string_view header_line =
        std::string_view(input).substr(r.line_offset, r.offset - r.line_offset - 1);
    if (!header_line.starts_with(orvi::bridge::FRAME_BYTES_MARKER) ||
        header_line.find('\n') != std::string_view::npos) {
      fail("a JPEG follows its frame header");
    }
    if (static_cast<std::int64_t>(r.payload.size()) > limits.max_frame_bytes) fail("frame limit");
  }
  return 0;
}
