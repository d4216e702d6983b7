/*
 * Tests format detection and decoding against each other's real inputs. One small fixture picture
 * is encoded in each decodable format, detected, measured and decoded, then compared byte by byte
 * with the same expected RGBA. Hand-built bitmap headers exercise the size limit without large
 * files, and cut or made-up inputs exercise the error paths. Fixture files are made with the help
 * of a TempDir local to each test.
 */
#include "image/image_decode.h"

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "image/image_format.h"
#include "image_fixtures.h"
#include "temp_dir.h"

namespace vyr_core::image {
namespace {

using testing::TempDir;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(ImageFormat, SignaturesInTableOrder) {
  struct Case {
    std::string bytes;
    std::optional<ImageFormat> format;
  };
  using namespace std::string_literals;
  // The s suffix keeps embedded zero bytes, which the TIFF, ICO and AVIF rows depend on; a plain
  // literal would end at the first one. Rows expecting nullopt are near misses, such as RIFF data
  // that isn't WebP, or P8, one past the last PNM digit.
  const std::vector<Case> cases = {
      {"\x89PNG\r\n\x1a\n rest"s, ImageFormat::Png},
      {"\xff\xd8\xff"s, ImageFormat::Jpeg},
      {"GIF87a"s, ImageFormat::Gif},
      {"RIFF1234WEBPVP8"s, ImageFormat::WebP},
      {"RIFF1234WAVE"s, std::nullopt},
      {"MM\0\x2a"s, ImageFormat::Tiff},
      {"II\x2a\0"s, ImageFormat::Tiff},
      {"DDS "s, ImageFormat::Dds},
      {"BM"s, ImageFormat::Bmp},
      {"\0\0\x01\0"s, ImageFormat::Ico},
      {"#?RADIANCE\n"s, ImageFormat::Hdr},
      {"\0\0\0\x1c"
       "ftypavif"s,
       ImageFormat::Avif},
      {"\x76\x2f\x31\x01"s, ImageFormat::OpenExr},
      {"qoif"s, ImageFormat::Qoi},
      {"P7"s, ImageFormat::Pnm},
      {"P8"s, std::nullopt},
      {"farbfeld"s, ImageFormat::Farbfeld},
      {"\x89PNG"s, std::nullopt},  // shorter than the signature
      {""s, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(detect_image_format(as_bytes(c.bytes)), c.format) << c.bytes;
  EXPECT_EQ(image_format_mime(ImageFormat::Dds), "image/vnd-ms.dds");
  // All PNM variants share one extension, whatever digit follows the P.
  EXPECT_EQ(image_format_ext(ImageFormat::Pnm), "pbm");
  auto none = recognize_image(as_bytes("plain text"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().render().starts_with("unrecognized image: "));
}

TEST(ImageDecode, EveryDecodableFormatGivesTheSameRgba) {
  TempDir dir;
  const Bytes& expected = testing::kPictureRgba;
  struct Case {
    std::string ext, options;
    ImageFormat format;
    // Largest allowed difference per channel byte; 0 demands an exact match.
    int tolerance;
  };
  const std::vector<Case> cases = {
      {"png", "", ImageFormat::Png, 0},
      {"bmp", "", ImageFormat::Bmp, 0},
      {"gif", "", ImageFormat::Gif, 4},  // the encoder's palette rounds 255 to 252
      {"webp", "-lossless 1", ImageFormat::WebP, 0},
      {"jpg", "-q:v 1", ImageFormat::Jpeg, 80},  // lossy: colours bleed across 1-pixel columns
  };
  for (const Case& c : cases) {
    const Bytes file = testing::encoded_picture(dir, c.ext, c.options);
    // Confirms that the encoder produced the intended format before any decoder is blamed. The
    // ASSERT forms below also stop the test before a failed result is dereferenced.
    ASSERT_EQ(detect_image_format(file), c.format) << c.ext;
    auto size = read_image_size(file, c.format);
    ASSERT_TRUE(size) << c.ext << ": " << size.error().render();
    EXPECT_EQ(*size, (ImageSize{3, 2})) << c.ext;
    auto image = decode_image_rgba(file, c.format);
    ASSERT_TRUE(image) << c.ext << ": " << image.error().render();
    // Equal lengths are required first, because the loop indexes both buffers. For 3 x 2 pixels
    // the decoders give 3 x 2 x 4 = 24 bytes.
    ASSERT_EQ(image->pixels.size(), expected.size()) << c.ext;
    // Byte i is channel i % 4 of pixel i / 4: a failure at byte 13 is the green of pixel 3, the
    // first one in the second row.
    for (std::size_t i = 0; i < expected.size(); ++i)
      EXPECT_NEAR(image->pixels[i], expected[i], c.tolerance) << c.ext << " byte " << i;
  }
}

// A bitmap header claiming 40000 x 40000 pixels (6.4 GB as RGBA) and nothing else.
Bytes lying_bmp(std::int32_t width, std::int32_t height) {
  // 54 bytes are the 14-byte file header plus the 40-byte info header, so the pixel data would
  // start right where the buffer ends.
  Bytes b(54, 0);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    // Little-endian, as BMP wants it: 40000 is 0x9C40 and is stored as 40 9C 00 00.
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  b[0] = 'B';
  b[1] = 'M';
  put32(2, 54);
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<std::uint32_t>(width));
  put32(22, static_cast<std::uint32_t>(height));
  // One colour plane, then 24 bits per pixel; both are 16-bit fields whose high byte stays 0.
  b[26] = 1;
  b[28] = 24;
  return b;
}

TEST(ImageDecode, RefusesPicturesOverTheLimitBeforeDecoding) {
  auto refused = decode_image_rgba(lying_bmp(40000, 40000), ImageFormat::Bmp);
  ASSERT_FALSE(refused);
  // The exact text shows that check_size refused the picture, not stb complaining about the absent
  // pixels.
  EXPECT_EQ(
      refused.error().render(),
      "decode image: 40000x40000 pixels need more than the 536870912 bytes a picture may take");
  // 11586 x 11586 x 4 is just over 512 MiB.
  EXPECT_FALSE(decode_image_rgba(lying_bmp(11586, 11586), ImageFormat::Bmp));
}

TEST(ImageDecode, DamagedAndUnsupportedPicturesFailCleanly) {
  TempDir dir;
  const Bytes png = testing::encoded_picture(dir, "png");
  const Bytes jpeg = testing::encoded_picture(dir, "jpg");
  struct Case {
    Bytes bytes;
    ImageFormat format;
  };
  // 40 bytes of PNG cover the signature (8) and the whole IHDR chunk (25), then stop inside the
  // next chunk's length and type. The JPEG is cut to its first third.
  const std::vector<Case> cases = {
      {Bytes(png.begin(), png.begin() + 40), ImageFormat::Png},
      {Bytes(jpeg.begin(), jpeg.begin() + jpeg.size() / 3), ImageFormat::Jpeg},
      {bytes_of("BM not a bitmap"), ImageFormat::Bmp},
      {bytes_of("GIF89a\x01"), ImageFormat::Gif},
      {bytes_of("RIFF\0\0\0\0WEBPjunk"), ImageFormat::WebP},
      {bytes_of("II\x2a\0 a tiff"), ImageFormat::Tiff},
      {bytes_of("\xff\xd8\xff"), ImageFormat::Jpeg},
  };
  for (const Case& c : cases) {
    auto decoded = decode_image_rgba(c.bytes, c.format);
    if (decoded) continue;  // a truncated JPEG may decode as a grey-filled picture
    EXPECT_TRUE(decoded.error().render().starts_with("decode image: ")) << decoded.error().render();
  }
  // The loop accepts a successful decode, so the inputs that must fail are checked again here.
  EXPECT_FALSE(decode_image_rgba(bytes_of("II\x2a\0 a tiff"), ImageFormat::Tiff));
  EXPECT_FALSE(decode_image_rgba(bytes_of("BM not a bitmap"), ImageFormat::Bmp));
}

}  // namespace
}  // namespace vyr_core::image
