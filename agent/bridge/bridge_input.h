#pragma once
// The reader of the host app's lines: frame headers with the JPEG bytes that follow them, frame
// lines with the picture in Base64, and permission lines, read from a byte source (standard
// input in the agent; memory in tests and the fuzzer). It knows nothing of the engine: it turns
// bytes into records, and the engine decides what to do with them (agent/bridge/host_bridge.cpp).
//
// Lines end with a line feed; trailing carriage returns and line feeds are removed; a marker
// counts only at the very start of a line; any other line is ignored. A last line that no line
// feed ends is never acted on. Every line is bounded (a frame line by the Base64 of the largest
// frame), so a header the reader cannot use, whose JPEG is then read as lines, costs a bounded
// buffer and is skipped up to its next line feed.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/stream/frame_buffers.h"
#include "common/bridge_lines.h"

namespace orvi {

// Where the reader's bytes come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `size` bytes (size > 0) into `into`. 0 means the input has ended, failed or been
  // interrupted: the reader stops.
  virtual std::size_t read_some(char* into, std::size_t size) = 0;
};

// A descriptor, waited on together with a wake-up pipe, so that interrupt() ends a read that
// waits for bytes. The descriptor may be anything a process is started with: a pipe (blocking
// or not), a terminal, a file, /dev/null or nothing at all; none makes the reader spin.
class FdByteSource : public ByteSource {
 public:
  // Throws std::system_error when the wake-up pipe cannot be made.
  explicit FdByteSource(int fd);
  ~FdByteSource() override;
  FdByteSource(const FdByteSource&) = delete;
  FdByteSource& operator=(const FdByteSource&) = delete;

  std::size_t read_some(char* into, std::size_t size) override;
  // From any thread: the read in progress, and every later one, returns 0.
  void interrupt();

 private:
  int fd_;
  int wake_read_ = -1;
  int wake_write_ = -1;
};

// Bytes in memory, handed out in pieces whose sizes cycle through `piece_sizes` (each at least
// 1; all of what is asked for when empty).
class MemoryByteSource : public ByteSource {
 public:
  explicit MemoryByteSource(std::string bytes, std::vector<std::size_t> piece_sizes = {})
      : bytes_(std::move(bytes)), pieces_(std::move(piece_sizes)) {}
  std::size_t read_some(char* into, std::size_t size) override;
  std::size_t offset() const { return offset_; }

 private:
  std::string bytes_;
  std::vector<std::size_t> pieces_;
  std::size_t next_piece_ = 0;
  std::size_t offset_ = 0;
};

// Base64 length of `bytes` bytes.
constexpr std::size_t base64_length(std::int64_t bytes) {
  return static_cast<std::size_t>((bytes + 2) / 3 * 4);
}

struct BridgeInputLimits {
  std::int64_t max_frame_bytes = bridge::MAX_FRAME_BYTES;
  std::size_t max_line = 64 * 1024;
  // A frame line carries its picture in Base64.
  std::size_t max_frame_line = base64_length(bridge::MAX_FRAME_BYTES) + 64 * 1024;
  // One read for lines. Small, so that little of a JPEG that follows its header is read into
  // the line buffer and copied again; the rest of the JPEG is read straight into its own buffer.
  std::size_t read_size = 8 * 1024;
  // A frame over the limit is skipped in pieces of this size.
  std::size_t skip_piece = 64 * 1024;
};

struct BridgeRecord {
  enum class Kind {
    frame_bytes,         // header, payload: the JPEG
    frame,               // header (the picture is its `image`)
    permission,          // payload: the JSON text, malformed UTF-8 replaced
    frame_bytes_failed,  // payload: why (valid UTF-8); the frame's bytes are consumed when it
                         // was over the limit, not when its header could not be read
    frame_failed,        // payload: why (valid UTF-8)
  };
  Kind kind = Kind::permission;
  nlohmann::json header;
  std::string payload;
  // Where the record's line starts in the input, and for frame_bytes where the JPEG starts.
  std::uint64_t line_offset = 0;
  std::uint64_t offset = 0;
};

class BridgeInputReader {
 public:
  // A frame's JPEG is read into a buffer from `buffers` when given (its owner gives it back).
  explicit BridgeInputReader(ByteSource& source, BridgeInputLimits limits = {},
                             FrameBufferPool* buffers = nullptr);

  // The next record; std::nullopt once the input has ended (also in the middle of a line or of
  // a frame's bytes), failed or been interrupted.
  std::optional<BridgeRecord> next();

  // Bytes taken from the source so far.
  std::uint64_t consumed() const { return consumed_; }
  // Bytes held in the line buffer now.
  std::size_t buffered() const { return end_ - begin_; }
  // The most bytes the line buffer has held at once.
  std::size_t peak_buffered() const { return peak_; }

 private:
  // The next whole line, trailing CR and LF removed; valid until the next call.
  std::optional<std::string_view> next_line();
  // One read into the line buffer; false at the end of input.
  bool fill();
  std::optional<BridgeRecord> frame_bytes(std::string_view header_text);
  // Reads `n` bytes, those in the buffer first; false when the input ends first.
  bool read_exact(std::string& into, std::size_t n);
  bool skip(std::uint64_t n);
  // The longest line that may start as `line` does.
  std::size_t line_cap(std::string_view line) const;

  ByteSource& source_;
  const BridgeInputLimits limits_;
  FrameBufferPool* const buffers_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;    // first byte not yet consumed
  std::size_t end_ = 0;      // end of the bytes read
  std::size_t scanned_ = 0;  // no line feed between begin_ and here
  bool discarding_ = false;  // dropping an over-long line up to its line feed
  bool ended_ = false;
  std::uint64_t line_offset_ = 0;  // of the last line returned
  std::uint64_t consumed_ = 0;
  std::size_t peak_ = 0;
};

}  // namespace orvi
