// The host app's lines read as records: a table of inputs, each read in one piece and byte by
// byte, and the descriptor source's behaviour on pipes that wait, end or are interrupted.

#include "agent/bridge/bridge_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace orvi {
namespace {

using namespace std::chrono_literals;
using Kind = BridgeRecord::Kind;

// Each record as one text, so that a case reads as a list.
std::string describe(const BridgeRecord& r) {
  switch (r.kind) {
    case Kind::frame_bytes:
      return "jpeg " + std::to_string(r.payload.size()) + ":" + r.payload.substr(0, 12);
    case Kind::frame:
      return "frame " + r.header.dump();
    case Kind::permission:
      return "permission " + r.payload;
    case Kind::frame_bytes_failed:
      return "jpeg failed: " + r.payload.substr(0, 40);
    case Kind::frame_failed:
      return "frame failed";
  }
  return "?";
}

std::vector<std::string> read_all(const std::string& input, std::vector<std::size_t> pieces = {},
                                  BridgeInputLimits limits = {}, std::size_t* peak = nullptr) {
  MemoryByteSource source(input, std::move(pieces));
  BridgeInputReader reader(source, limits);
  std::vector<std::string> out;
  while (auto r = reader.next()) out.push_back(describe(*r));
  EXPECT_EQ(reader.consumed(), input.size()) << "every byte is read once, none beyond the end";
  if (peak) *peak = reader.peak_buffered();
  return out;
}

const std::string kEnd = "__ORVI_PERMISSION__{\"end\":1}\n";
const std::string kEndRecord = "permission {\"end\":1}";

struct Case {
  const char* name;
  std::string input;
  std::vector<std::string> records;
};

TEST(BridgeInput, RecordsOfEachKindOfLine) {
  const std::string big(20'000'001, 'J');
  const std::vector<Case> cases = {
      {"bytes 0 reads nothing; the next line is a line",
       "__ORVI_FRAME_BYTES__{\"bytes\":0,\"width\":2}\n" + kEnd,
       {kEndRecord}},
      {"bytes missing", "__ORVI_FRAME_BYTES__{\"width\":2}\n" + kEnd, {kEndRecord}},
      {"bytes negative", "__ORVI_FRAME_BYTES__{\"bytes\":-5}\n" + kEnd, {kEndRecord}},
      {"a fraction is cut; a marker inside the JPEG is JPEG",
       "__ORVI_FRAME_BYTES__{\"bytes\":9.9}\n" + std::string("\n__ORVI_P\n") + kEnd,
       {"jpeg 9:\n__ORVI_P", kEndRecord}},
      {"bytes not a number: one failure, the bytes are read as lines",
       "__ORVI_FRAME_BYTES__{\"bytes\":\"x\"}\nJPEG\n" + kEnd,
       {"jpeg failed: bytes is not a number: \"x\"", kEndRecord}},
      {"over the limit: skipped whole, one failure",
       "__ORVI_FRAME_BYTES__{\"bytes\":20000001}\n" + big + kEnd,
       {"jpeg failed: a frame of 20000001 bytes is over the li", kEndRecord}},
      {"bad JSON",
       "__ORVI_FRAME_BYTES__{bytes:3}\nabc\n" + kEnd,
       {"jpeg failed: [json.exception.parse_error.101] parse e", kEndRecord}},
      {"CR LF and extra CRs are removed",
       "__ORVI_PERMISSION__{\"screen\":true}\r\r\n",
       {"permission {\"screen\":true}"}},
      {"a marker after a space is not a marker", " __ORVI_PERMISSION__{}\n" + kEnd, {kEndRecord}},
      {"a marker in another case is not a marker", "__orvi_permission__{}\n" + kEnd, {kEndRecord}},
      {"frame lines",
       "__ORVI_FRAME__{\"image\":\"QUJD\"}\n__ORVI_FRAME__{\n" + kEnd,
       {"frame {\"image\":\"QUJD\"}", "frame failed", kEndRecord}},
      {"malformed UTF-8 in a permission line is replaced",
       "__ORVI_PERMISSION__{\"\xff\"}\n",
       {"permission {\"\xEF\xBF\xBD\"}"}},
      {"end of input mid-header", kEnd + "__ORVI_FRAME_BYTES__{\"bytes\":5", {kEndRecord}},
      {"end of input mid-payload", kEnd + "__ORVI_FRAME_BYTES__{\"bytes\":10}\nabc", {kEndRecord}},
      {"a last line without a line feed is dropped",
       kEnd + "__ORVI_PERMISSION__{\"late\":1}",
       {kEndRecord}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_all(c.input), c.records) << c.name << " (one read)";
    if (c.input.size() < 1000) {
      EXPECT_EQ(read_all(c.input, {1}), c.records) << c.name << " (byte by byte)";
    }
    EXPECT_EQ(read_all(c.input, {7, 1, 300}), c.records) << c.name << " (uneven pieces)";
  }
}

TEST(BridgeInput, OverLongLinesAreDroppedWithABoundedBuffer) {
  // A header that could not be read leaves its JPEG to be read as lines: a megabyte without a
  // line feed, even one that starts like a permission line, is dropped up to its line feed.
  const std::string mib(1 << 20, 'z');
  for (const std::string& long_line :
       {mib, "__ORVI_PERMISSION__{\"screen\":true,\"x\":\"" + mib + "\"}"}) {
    std::size_t peak = 0;
    EXPECT_EQ(read_all(long_line + "\n" + kEnd, {}, {}, &peak), std::vector{kEndRecord});
    EXPECT_LE(peak, 64u * 1024 + BridgeInputLimits{}.read_size);
  }
  // A frame line may carry the largest picture in Base64; one just over that bound is dropped.
  BridgeInputLimits small;
  small.max_frame_bytes = 30;
  small.max_line = 32;
  small.max_frame_line = base64_length(30) + 32;
  const std::string image(base64_length(30), 'A');
  EXPECT_EQ(read_all("__ORVI_FRAME__{\"image\":\"" + image + "\"}\n" + kEnd, {3}, small),
            (std::vector<std::string>{"frame {\"image\":\"" + image + "\"}", kEndRecord}));
  EXPECT_EQ(read_all("__ORVI_FRAME__{\"image\":\"" + image + std::string(12, 'A') + "\"}\n" + kEnd,
                     {3}, small),
            std::vector{kEndRecord});
}

TEST(BridgeInput, PayloadIsTheBytesAfterItsHeader) {
  const std::string jpeg = "\xFF\xD8 JPEG \n\r\n__ORVI_FRAME_BYTES__ \xFF\xD9";
  const std::string input = "noise\n__ORVI_FRAME_BYTES__{\"bytes\":" + std::to_string(jpeg.size()) +
                            ",\"width\":4}\r\n" + jpeg + kEnd;
  for (std::vector<std::size_t> pieces : {std::vector<std::size_t>{}, {1}, {5, 2}}) {
    MemoryByteSource source(input, pieces);
    BridgeInputReader reader(source);
    auto r = reader.next();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->kind, Kind::frame_bytes);
    EXPECT_EQ(r->payload, jpeg);
    EXPECT_EQ(input.substr(r->offset, jpeg.size()), jpeg);
    EXPECT_EQ(r->header["width"], 4);
    EXPECT_EQ(describe(*reader.next()), kEndRecord);
    EXPECT_FALSE(reader.next());
  }
}

// The engine gives each JPEG's buffer back once written; the next JPEG goes into it, whatever the
// two sizes, and holds exactly its own bytes.
TEST(BridgeInput, JpegsGoIntoBuffersGivenBack) {
  std::string input;
  for (const auto& [size, fill] : {std::pair{3000, 'a'}, {1500, 'b'}, {4000, 'c'}}) {
    input +=
        "__ORVI_FRAME_BYTES__{\"bytes\":" + std::to_string(size) + "}\n" + std::string(size, fill);
  }
  FrameBufferPool pool;
  MemoryByteSource source(input, {700});
  BridgeInputReader reader(source, {}, &pool);
  auto first = reader.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload, std::string(3000, 'a'));
  const char* buffer = first->payload.data();
  pool.give_back(std::move(first->payload));
  auto second = reader.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->payload, std::string(1500, 'b'));
  EXPECT_EQ(second->payload.data(), buffer) << "the buffer given back is used again";
  pool.give_back(std::move(second->payload));
  auto third = reader.next();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->payload, std::string(4000, 'c'));
}

struct Pipe {
  int r = -1, w = -1;
  explicit Pipe(int flags = 0) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC | flags), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  void close_write() {
    ::close(w);
    w = -1;
  }
};

TEST(FdByteSource, WaitsForBytesAndEndsOnHangUpOrInterrupt) {
  for (int flags : {0, O_NONBLOCK}) {
    Pipe pipe(flags);
    FdByteSource source(pipe.r);
    auto reading = std::async(std::launch::async, [&] {
      char buf[16];
      const std::size_t n = source.read_some(buf, sizeof buf);
      return std::string(buf, n);
    });
    // Still waiting on an empty pipe, non-blocking or not: no early end of input.
    EXPECT_EQ(reading.wait_for(50ms), std::future_status::timeout);
    ASSERT_EQ(::write(pipe.w, "ab", 2), 2);
    EXPECT_EQ(reading.get(), "ab");
    pipe.close_write();
    char buf[4];
    EXPECT_EQ(source.read_some(buf, sizeof buf), 0u) << "the writer hung up";
  }
  Pipe pipe;
  FdByteSource source(pipe.r);
  auto reading = std::async(std::launch::async, [&] {
    char buf[4];
    return source.read_some(buf, sizeof buf);
  });
  source.interrupt();
  ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(reading.get(), 0u);
  ASSERT_EQ(::write(pipe.w, "ab", 2), 2);
  char buf[4];
  EXPECT_EQ(source.read_some(buf, sizeof buf), 0u) << "an interrupted source stays ended";
}

TEST(FdByteSource, AClosedDescriptorEndsTheInput) {
  constexpr int kUnused = 900;
  ASSERT_LT(::fcntl(kUnused, F_GETFD), 0);
  FdByteSource source(kUnused);
  // The number is taken after the source was made: it still is not ours to read.
  Pipe pipe;
  ASSERT_EQ(::dup2(pipe.r, kUnused), kUnused);
  ASSERT_EQ(::write(pipe.w, "ab", 2), 2);
  char buf[4];
  EXPECT_EQ(source.read_some(buf, sizeof buf), 0u);
  ::close(kUnused);
}

}  // namespace
}  // namespace orvi
