// Wire sizes, scaling, JPEG form and Base64 of frames.

#include "agent/stream/frame_encoder.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <turbojpeg.h>

#include "agent/stream/binary_frame.h"

namespace orvi {
namespace {

TEST(WireSize, FollowsTheTruncatingRule) {
  struct Case {
    int w, h, max_side;
    Size expected;
  };
  const Case cases[] = {
      {1920, 1080, 1280, {1280, 720}}, {2560, 1600, 1280, {1280, 800}},
      {1366, 768, 1280, {1280, 719}},  {1080, 1920, 1280, {720, 1280}},
      {1280, 800, 1280, {1280, 800}},  {2139, 1000, 1280, {1279, 598}},
      {1, 5000, 1280, {1, 1280}},      {640, 480, 1280, {640, 480}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wire_size(c.w, c.h, c.max_side), c.expected) << c.w << "x" << c.h;
  }
}

// Four flat quadrants: red, green / blue, white.
OwnedImage quadrants(int w, int h, int padding = 0) {
  OwnedImage img{w, h, w * 4 + padding, {}};
  img.pixels.assign(static_cast<std::size_t>(img.stride) * h, 0x55);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &img.pixels[static_cast<std::size_t>(y) * img.stride + x * 4];
      const bool right = x >= w / 2, bottom = y >= h / 2;
      const std::uint8_t r = !bottom && !right ? 255 : bottom && right ? 255 : 0;
      const std::uint8_t g = (!bottom && right) || (bottom && right) ? 255 : 0;
      const std::uint8_t b = bottom ? 255 : 0;
      p[0] = b, p[1] = g, p[2] = r, p[3] = 0;
    }
  }
  return img;
}

struct Decoded {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  std::array<int, 3> at(int x, int y) const {
    const auto* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
};

Decoded decode(std::string_view jpeg) {
  tjhandle h = tjInitDecompress();
  Decoded d;
  int subsamp = 0, colorspace = 0;
  auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  EXPECT_EQ(tjDecompressHeader3(h, data, jpeg.size(), &d.width, &d.height, &subsamp, &colorspace),
            0);
  d.rgb.resize(static_cast<std::size_t>(d.width) * d.height * 3);
  EXPECT_EQ(tjDecompress2(h, data, jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0),
            0);
  tjDestroy(h);
  return d;
}

void expect_color(const Decoded& d, int x, int y, std::array<int, 3> rgb) {
  const auto got = d.at(x, y);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], rgb[i], 24) << "at " << x << "," << y;
}

// First luminance quantiser value: 16 in the standard table, scaled by the quality.
int first_luma_quantiser(std::string_view jpeg) {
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
  const ImageView scaled = encoder.resize_for_wire(source.view());
  ASSERT_EQ(scaled.width, 1280);
  ASSERT_EQ(scaled.height, 720);
  const std::string jpeg(encoder.encode_jpeg_bytes(scaled, JPEG_QUALITY));
  ASSERT_GT(jpeg.size(), 4u);
  EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
  EXPECT_NE(jpeg.find("\xFF\xC0"), std::string::npos) << "baseline frame header";
  EXPECT_EQ(jpeg.find("\xFF\xC2"), std::string::npos) << "not progressive";
  EXPECT_EQ(first_luma_quantiser(jpeg), 18);  // quality 45
  const Decoded d = decode(jpeg);
  ASSERT_EQ(d.width, 1280);
  ASSERT_EQ(d.height, 720);
  expect_color(d, 320, 180, {255, 0, 0});
  expect_color(d, 960, 180, {0, 255, 0});
  expect_color(d, 320, 540, {0, 0, 255});
  expect_color(d, 960, 540, {255, 255, 255});

  const std::string fast(encoder.encode_jpeg_bytes(scaled, DRAG_JPEG_QUALITY));
  EXPECT_EQ(first_luma_quantiser(fast), 24);  // quality 34
}

TEST(FrameEncoder, LeavesAnImageThatFitsUntouched) {
  FrameEncoder encoder;
  const OwnedImage source = quadrants(1280, 800);
  const ImageView same = encoder.resize_for_wire(source.view());
  EXPECT_EQ(same.data, source.pixels.data());
}

// A grab whose rows are three bytes a pixel (a back-end's mistake) is refused, not read past.
TEST(FrameEncoder, RefusesRowsShorterThanFourBytesAPixel) {
  FrameEncoder encoder;
  const std::vector<std::uint8_t> rgb(64 * 48 * 3, 0x80);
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
  std::string expected = "ORVF1";
  expected.push_back(static_cast<char>(header.size() & 0xFF));
  expected.push_back(static_cast<char>((header.size() >> 8) & 0xFF));
  expected.push_back('\0');
  expected.push_back('\0');
  EXPECT_EQ(*message, expected + header + jpeg);
}

}  // namespace
}  // namespace orvi
