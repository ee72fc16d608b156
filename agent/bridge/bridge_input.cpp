#include "agent/bridge/bridge_input.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "agent/platform/utf8.h"
#include "common/json_nesting.h"

namespace orvi {
namespace {

std::string valid_utf8(std::string_view text) {
  return encode_utf8(decode_utf8(text));
}

std::string_view without_line_ends(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

nlohmann::json parse_object(std::string_view text) {
  if (!json_nesting_within(text)) throw std::runtime_error("the header is nested too deeply");
  return nlohmann::json::parse(text);
}

// `bytes` as a count: 0 when missing, null, or not above 0; fractions cut.
std::int64_t announced_bytes(const nlohmann::json& header) {
  const auto it = header.find("bytes");
  if (it == header.end() || it->is_null()) return 0;
  if (!it->is_number()) {
    throw std::runtime_error("bytes is not a number: " +
                             it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  const double value = it->get<double>();
  if (!(value > 0)) return 0;
  if (value >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(std::trunc(value));
}

}  // namespace

std::size_t MemoryByteSource::read_some(char* into, std::size_t size) {
  std::size_t n = std::min(size, bytes_.size() - offset_);
  if (!pieces_.empty()) {
    n = std::min(n, std::max<std::size_t>(1, pieces_[next_piece_]));
    next_piece_ = (next_piece_ + 1) % pieces_.size();
  }
  std::memcpy(into, bytes_.data() + offset_, n);
  offset_ += n;
  return n;
}

BridgeInputReader::BridgeInputReader(ByteSource& source, BridgeInputLimits limits,
                                     FrameBufferPool* buffers)
    : source_(source), limits_(limits), buffers_(buffers) {}

std::size_t BridgeInputReader::line_cap(std::string_view line) const {
  return line.starts_with(bridge::FRAME_MARKER) ? limits_.max_frame_line : limits_.max_line;
}

bool BridgeInputReader::fill() {
  if (ended_) return false;
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    scanned_ -= begin_;
    begin_ = 0;
  }
  if (buffer_.size() < end_ + limits_.read_size) buffer_.resize(end_ + limits_.read_size);
  const std::size_t n = source_.read_some(buffer_.data() + end_, limits_.read_size);
  if (n == 0) {
    ended_ = true;
    return false;
  }
  end_ += n;
  consumed_ += n;
  peak_ = std::max(peak_, end_ - begin_);
  return true;
}

std::optional<std::string_view> BridgeInputReader::next_line() {
  for (;;) {
    const auto* feed = scanned_ < end_ ? static_cast<const char*>(std::memchr(
                                             buffer_.data() + scanned_, '\n', end_ - scanned_))
                                       : nullptr;
    if (feed) {
      const std::size_t at = static_cast<std::size_t>(feed - buffer_.data());
      const std::string_view line(buffer_.data() + begin_, at - begin_);
      line_offset_ = consumed_ - (end_ - begin_);
      begin_ = scanned_ = at + 1;
      // Where the reads happen to end must not decide whether a long line counts.
      if (discarding_ || line.size() > line_cap(line)) {
        discarding_ = false;
        continue;
      }
      return without_line_ends(line);
    }
    scanned_ = end_;
    const std::string_view partial(buffer_.data() + begin_, end_ - begin_);
    if (discarding_ || partial.size() > line_cap(partial)) {
      // Too long to be a line of ours: drop what has come and the rest up to the line feed.
      discarding_ = true;
      begin_ = scanned_ = end_;
    }
    // A last line that no line feed ends is dropped with the input.
    if (!fill()) return std::nullopt;
  }
}

std::optional<BridgeRecord> BridgeInputReader::next() {
  while (auto line = next_line()) {
    std::string_view rest;
    if (bridge::strip_marker(*line, bridge::FRAME_BYTES_MARKER, rest)) {
      auto record = frame_bytes(rest);
      if (!record) continue;  // `bytes` 0: nothing follows the line
      if (record->kind == BridgeRecord::Kind::frame_bytes && record->payload.empty()) {
        return std::nullopt;  // the input ended inside the frame
      }
      return record;
    }
    if (bridge::strip_marker(*line, bridge::FRAME_MARKER, rest)) {
      BridgeRecord record;
      record.line_offset = line_offset_;
      try {
        record.header = parse_object(rest);
        record.kind = BridgeRecord::Kind::frame;
      } catch (const std::exception& e) {
        record.kind = BridgeRecord::Kind::frame_failed;
        record.payload = valid_utf8(e.what());
      }
      return record;
    }
    if (bridge::strip_marker(*line, bridge::PERMISSION_MARKER, rest)) {
      BridgeRecord record;
      record.line_offset = line_offset_;
      record.kind = BridgeRecord::Kind::permission;
      record.payload = valid_utf8(rest);
      return record;
    }
  }
  return std::nullopt;
}

std::optional<BridgeRecord> BridgeInputReader::frame_bytes(std::string_view header_text) {
  BridgeRecord record;
  record.line_offset = line_offset_;
  std::int64_t n = 0;
  try {
    record.header = parse_object(header_text);
    n = announced_bytes(record.header);
  } catch (const std::exception& e) {
    record.kind = BridgeRecord::Kind::frame_bytes_failed;
    record.payload = valid_utf8(e.what());
    return record;
  }
  if (n == 0) return std::nullopt;
  if (n > limits_.max_frame_bytes) {
    // Forwarding a cut JPEG would show garbage, and reading its rest as lines could act on
    // whatever the picture happens to contain: the whole frame goes.
    if (!skip(static_cast<std::uint64_t>(n))) {
      record.kind = BridgeRecord::Kind::frame_bytes;  // empty payload: the input ended
      return record;
    }
    record.kind = BridgeRecord::Kind::frame_bytes_failed;
    record.payload = "a frame of " + std::to_string(n) + " bytes is over the limit of " +
                     std::to_string(limits_.max_frame_bytes) + " bytes";
    return record;
  }
  record.kind = BridgeRecord::Kind::frame_bytes;
  record.offset = consumed_ - (end_ - begin_);
  if (buffers_) record.payload = buffers_->take();
  if (!read_exact(record.payload, static_cast<std::size_t>(n))) record.payload.clear();
  return record;
}

bool BridgeInputReader::read_exact(std::string& into, std::size_t n) {
  // A reused buffer of the same size is not filled with zeros first.
  into.resize(n);
  const std::size_t from_buffer = std::min(n, end_ - begin_);
  if (from_buffer > 0) std::memcpy(into.data(), buffer_.data() + begin_, from_buffer);
  begin_ += from_buffer;
  scanned_ = begin_;
  for (std::size_t got = from_buffer; got < n;) {
    const std::size_t read = ended_ ? 0 : source_.read_some(into.data() + got, n - got);
    if (read == 0) {
      ended_ = true;
      return false;
    }
    got += read;
    consumed_ += read;
  }
  return true;
}

bool BridgeInputReader::skip(std::uint64_t n) {
  const std::size_t from_buffer =
      static_cast<std::size_t>(std::min<std::uint64_t>(n, end_ - begin_));
  begin_ += from_buffer;
  scanned_ = begin_;
  n -= from_buffer;
  std::vector<char> piece;
  while (n > 0) {
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(n, std::max<std::size_t>(1, limits_.skip_piece)));
    if (piece.size() < want) piece.resize(want);
    const std::size_t read = ended_ ? 0 : source_.read_some(piece.data(), want);
    if (read == 0) {
      ended_ = true;
      return false;
    }
    n -= read;
    consumed_ += read;
  }
  return true;
}

}  // namespace orvi
