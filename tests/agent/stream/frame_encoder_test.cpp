// Wire sizes, scaling, JPEG form and Base64 of frames.

#include "agent/stream/frame_encoder.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "agent/stream/binary_frame.h"
#include "tests/support/jpeg_picture.h"

namespace orvi {
namespace {

// The expected sizes show the rule: the longer side is capped at max_side, the other is scaled and
// truncated, and 0 becomes 1. For example, 1366x768 gives 768·1280/1366 = 719.6, so 719. Even the
// long side can drop, as 2139 becomes 1279, not 1280. For 5000x2, 2·1280/5000 = 0.512 truncates to
// 0 and is raised to 1.
TEST(WireSize, FollowsTheTruncatingRule) {
  struct Case {
    int w, h, max_side;
    Size expected;
  };
  const Case cases[] = {
      {1920, 1080, 1280, {1280, 720}},
      {2560, 1600, 1280, {1280, 800}},
      {1366, 768, 1280, {1280, 719}},
      {1080, 1920, 1280, {720, 1280}},
      {1280, 800, 1280, {1280, 800}},
      {2139, 1000, 1280, {1279, 598}},
      {1, 5000, 1280, {1, 1280}},
      {640, 480, 1280, {640, 480}},
      {1281, 800, 1280, {1280, 799}},
      {1512, 982, 1280, {1280, 831}},
      {1000, 2139, 1280, {598, 1279}},
      {5000, 2, 1280, {1280, 1}},  // never 0
      {1, 1, 1280, {1, 1}},
  };
  for (const auto& c : cases) {
    // Streaming the input size names the failing case, since every case runs even after one fails.
    EXPECT_EQ(wire_size(c.w, c.h, c.max_side), c.expected) << c.w << "x" << c.h;
  }
}

using test::decode_jpeg;
using test::Decoded;
using test::quadrants;
using test::Rgb;

void expect_color(const Decoded& d, int x, int y, Rgb want) {
  const Rgb got = d.at(x, y);
  // The 24-level tolerance allows for JPEG loss and bilinear blending. The sampled points sit at
  // quadrant centres, away from the blended borders.
  EXPECT_NEAR(got.r, want.r, 24) << "at " << x << "," << y;
  EXPECT_NEAR(got.g, want.g, 24) << "at " << x << "," << y;
  EXPECT_NEAR(got.b, want.b, 24) << "at " << x << "," << y;
}

// First luminance quantiser value: 16 in the standard table, scaled by the quality.
int first_luma_quantiser(std::string_view jpeg) {
  // The bound keeps i+5 inside the buffer. After the 0xFF 0xDB marker come two length bytes and
  // one precision/table byte, so the first table entry is at i+5. Without a marker the result is
  // -1.
  for (std::size_t i = 0; i + 5 < jpeg.size(); ++i) {
    if (static_cast<unsigned char>(jpeg[i]) == 0xFF &&
        static_cast<unsigned char>(jpeg[i + 1]) == 0xDB) {
      return static_cast<unsigned char>(jpeg[i + 5]);
    }
  }
  return -1;
}

TEST(FrameEncoder, ScalesBilinearlyAndEncodesBaselineJpeg) {
  FrameEncoder encoder;
  const OwnedImage source = quadrants(1920, 1080, 64);
  // 1920x1080 is scaled to 1280x720, so the encoded and decoded frames must be 1280x720 too.
  const ImageView scaled = encoder.resize_for_wire(source.view());
  ASSERT_EQ(scaled.width, 1280);
  ASSERT_EQ(scaled.height, 720);
  const std::string jpeg(encoder.encode_jpeg_bytes(scaled, JPEG_QUALITY));
  ASSERT_GT(jpeg.size(), 4u);
  EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
  EXPECT_NE(jpeg.find("\xFF\xC0"), std::string::npos) << "baseline frame header";
  EXPECT_EQ(jpeg.find("\xFF\xC2"), std::string::npos) << "not progressive";
  // By IJG scaling, quality 45 gives 5000/45 = 111 percent, so (16·111+50)/100 = 18.
  EXPECT_EQ(first_luma_quantiser(jpeg), 18);  // quality 45
  const auto d = decode_jpeg(jpeg);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->width, 1280);
  ASSERT_EQ(d->height, 720);
  expect_color(*d, 320, 180, {255, 0, 0});
  expect_color(*d, 960, 180, {0, 255, 0});
  expect_color(*d, 320, 540, {0, 0, 255});
  expect_color(*d, 960, 540, {255, 255, 255});

  const std::string fast(encoder.encode_jpeg_bytes(scaled, DRAG_JPEG_QUALITY));
  // Quality 34 gives 5000/34 = 147 percent, so (16·147+50)/100 = 24.
  EXPECT_EQ(first_luma_quantiser(fast), 24);  // quality 34
}

TEST(FrameEncoder, LeavesAnImageThatFitsUntouched) {
  FrameEncoder encoder;
  const OwnedImage source = quadrants(1280, 800);
  const ImageView same = encoder.resize_for_wire(source.view());
  // The returned view points at the source's own pixels, so nothing was copied.
  EXPECT_EQ(same.data, source.pixels.data());
}

// A grab whose rows are three bytes a pixel (a back-end's mistake) is refused, not read past.
TEST(FrameEncoder, RefusesRowsShorterThanFourBytesAPixel) {
  FrameEncoder encoder;
  const std::vector<std::uint8_t> rgb(64 * 48 * 3, 0x80);
  // The stride of 64·3 bytes is shorter than 64 pixels at four bytes each, so the encoder throws.
  EXPECT_THROW(encoder.encode_jpeg_bytes({rgb.data(), 64, 48, 64 * 3}, 45), std::runtime_error);
}

TEST(FrameEncoder, Base64RoundTrips) {
  FrameEncoder encoder;
  const OwnedImage source = quadrants(64, 48);
  const std::string jpeg(encoder.encode_jpeg_bytes(source.view(), 45));
  const std::string text = encode_jpeg(encoder, source.view(), 45);
  EXPECT_EQ(text.size() % 4, 0u);
  std::string back(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(back.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  // EVP_DecodeBlock counts a zero byte for each '=' of padding, so those bytes are cut off before
  // the comparison.
  const int pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  back.resize(static_cast<std::size_t>(n - pad));
  EXPECT_EQ(back, jpeg);
  EXPECT_EQ(base64_encode("ab"), "YWI=");
  EXPECT_EQ(base64_encode(""), "");
}

TEST(BinaryFrame, HasMagicLengthCompactHeaderAndTheJpeg) {
  const std::string jpeg = "\xFF\xD8jpeg-bytes\xFF\xD9";
  const auto message = build_binary_frame({.frame_id = 7,
                                           .width = 1280,
                                           .height = 720,
                                           .input_width = 1440,
                                           .input_height = 900,
                                           .timestamp_ms = 1700000000123},
                                          jpeg);
  ASSERT_TRUE(message);
  const std::string header =
      R"({"frameId":7,"frameKind":"jpeg","width":1280,"height":720,"inputWidth":1440,)"
      R"("inputHeight":900,"timestamp":1700000000123})";
  // The header length goes in four little-endian bytes after the magic. The two high bytes are
  // zero because this header is far below 65536 bytes.
  std::string expected = "ORVF1";
  expected.push_back(static_cast<char>(header.size() & 0xFF));
  expected.push_back(static_cast<char>((header.size() >> 8) & 0xFF));
  expected.push_back('\0');
  expected.push_back('\0');
  EXPECT_EQ(*message, expected + header + jpeg);
}

}  // namespace
}  // namespace orvi
