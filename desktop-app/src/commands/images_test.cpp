/*
 * Runs the image commands through the test app with JSON arguments, as the page would, against
 * blobs put straight into the app's store. Small helpers build the blobs and the argument text;
 * the tests then compare the exact answer, the file written at the destination and the picture the
 * shell's clipboard received. The first test covers pictures that work from end to end, the second
 * the refusals and which check gives each, and the third the failures that come after a blob has
 * been loaded.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/command_test_support.h"
#include "harness.h"
#include "image_fixtures.h"
#include "json/write.h"
#include "sync/blobs/blob.h"
#include "text/base64.h"

namespace vyr_desktop {
namespace {

namespace stdfs = std::filesystem;
using testing::expect_answer;
using testing::parse;
using testing::TestApp;
using vyr_core::Bytes;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Stores `content` as an image blob ("<hash>.jpg", whatever it holds); its hash.
std::string put_image(TestApp& app, const Bytes& content, std::string_view media = "image") {
  auto hash = *vyr_core::sync::sha256_hex(content);
  // The media kind decides the extension the blob is stored under, so the same bytes stored as
  // voice are not found as an image.
  EXPECT_TRUE(vyr_core::sync::blob_store_put_bytes(app.state()->blob_store, hash, media, content));
  return hash;
}

// The extra text is spliced in before the closing brace and must bring its own leading comma. The
// hash is not escaped, so it may hold only characters that JSON takes as they are.
std::string hash_arg(std::string_view hash, std::string_view extra = "") {
  return std::string(R"({"hash":")") + std::string(hash) + "\"" + std::string(extra) + "}";
}

// Starts with a comma to fit the extra text of hash_arg. The path goes through the JSON writer
// because a temporary path may hold characters that need escaping.
std::string dest_arg(const stdfs::path& dest) {
  std::string out = R"(,"dest":)";
  vyr_core::json::write_json_string(dest.string(), out);
  return out;
}

// "GIF89a" and a logical screen of width x height with nothing after it: a header that
// claims a picture far larger than anything sent along.
Bytes gif_header(std::uint16_t width, std::uint16_t height) {
  Bytes b = bytes_of("GIF89a");
  // GIF stores both sides low byte first: 11586 is 0x2d42 and goes in as 42 2d.
  for (std::uint16_t v : {width, height}) {
    b.push_back(static_cast<std::uint8_t>(v & 0xff));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  // These three bytes complete the 13-byte header; a zero flags byte announces no global colour
  // table.
  b.insert(b.end(), {0, 0, 0});
  return b;
}

TEST(ImageCommands, EachFormatIsViewedSavedAndCopiedAsItsOwnBytesSay) {
  TestApp app;
  vyr_core::testing::TempDir dir;
  struct Case {
    std::string ext, options, mime, answer_ext;
    // The largest difference allowed for one colour byte after encoding and decoding; 0 demands
    // exact pixels.
    int tolerance;
  };
  const std::vector<Case> cases = {
      {"png", "", "image/png", "png", 0},
      {"bmp", "", "image/bmp", "bmp", 0},
      {"gif", "", "image/gif", "gif", 4},  // the encoder's palette rounds 255 to 252
      {"webp", "-lossless 1", "image/webp", "webp", 0},
      {"jpg", "-q:v 1", "image/jpeg", "jpg", 80},  // lossy across 1-pixel columns
  };
  for (const Case& c : cases) {
    const Bytes file = vyr_core::testing::encoded_picture(dir, c.ext, c.options);
    const std::string hash = put_image(app, file);

    auto view = app.call("image_view", hash_arg(hash));
    ASSERT_TRUE(view.ok) << c.ext << ": " << view.text;
    // Comparing the whole text also pins the order of the keys and shows that the file's bytes
    // come back unchanged, not encoded again.
    EXPECT_EQ(view.text, R"({"dataB64":")" + vyr_core::base64_encode(file) + R"(","mime":")" +
                             c.mime + R"(","ext":")" + c.answer_ext + "\"}")
        << c.ext;

    const auto dest = dir / ("saved-" + c.ext + ".any");
    // The old content is 100 bytes longer than the picture, so a write that did not truncate would
    // leave a tail of x and fail the comparison below.
    vyr_core::testing::write_text(dest, std::string(file.size() + 100, 'x'));  // truncated
    EXPECT_EQ(app.call("save_image", hash_arg(hash, dest_arg(dest))).text, "null") << c.ext;
    EXPECT_EQ(bytes_of(vyr_core::testing::read_text(dest)), file) << c.ext;

    EXPECT_EQ(app.call("copy_image", hash_arg(hash)).text, "null") << c.ext;
    auto copied = app.shell().clipboard_image();
    ASSERT_TRUE(copied) << c.ext;
    EXPECT_EQ(copied->width, 3u);
    EXPECT_EQ(copied->height, 2u);
    const Bytes& want = vyr_core::testing::kPictureRgba;
    // The sizes must agree before the loop, which indexes both buffers with the same counter.
    ASSERT_EQ(copied->rgba.size(), want.size()) << c.ext;
    for (std::size_t i = 0; i < want.size(); ++i) {
      // Alpha is the fourth byte of each pixel (3, 7, 11 and so on) and gets no tolerance.
      if (i % 4 == 3) {
        EXPECT_EQ(copied->rgba[i], 255) << c.ext << " alpha " << i;  // opaque, JPEG included
      } else {
        EXPECT_NEAR(copied->rgba[i], want[i], c.tolerance) << c.ext << " byte " << i;
      }
    }
  }
}

TEST(ImageCommands, RefusalsInTheOrderOfTheChecks) {
  TestApp app;
  vyr_core::testing::TempDir dir;
  const Bytes png = vyr_core::testing::encoded_picture(dir, "png");
  const std::string random = put_image(app, bytes_of("\x13\x37 no signature at all \xfe"));
  // The length is given because the signature contains a zero byte at index 3, where a view made
  // from the bare literal would end.
  const std::string tiff =
      put_image(app, bytes_of(std::string_view("II\x2a\0 and then no directory", 26)));
  const std::string fake_bmp = put_image(app, bytes_of("BM but no bitmap follows"));
  // Forty bytes keep the PNG signature and its whole header chunk (8 + 25 = 33) but no complete
  // pixel data, so the format is recognised and only decoding fails.
  const std::string cut_png = put_image(app, Bytes(png.begin(), png.begin() + 40));
  const std::string huge = put_image(app, gif_header(65535, 65535));
  // At four bytes a pixel, a square of 11585 needs 536,848,900 bytes and stays under the limit of
  // 536,870,912, so 11586 is the smallest square side to be refused.
  const std::string just_over = put_image(app, gif_header(11586, 11586));
  const std::string voice_only = put_image(app, png, "voice");  // "<hash>.m4a", no ".jpg"
  const std::string absent(64, 'c');

  struct Case {
    std::string hash;
    std::string view, save, copy;  // "" = succeeds; "...: " = starts with
  };
  const std::string unknown = "unrecognized image: ";
  const std::string missing = "image not on this device yet";
  auto limit = [](std::string_view side) {
    return fmt::format(
        "decode image: {0}x{0} pixels need more than the 536870912 bytes a picture may take", side);
  };
  // The rows follow the checks: the form of the hash, the presence of the blob, its signature, and
  // for the copy alone the decoding. The "../" row is 64 characters long, so its characters and
  // not its length get it refused. Viewing and saving never decode, which is why a recognised but
  // broken picture passes both.
  const std::vector<Case> cases = {
      {std::string(63, 'a'), "invalid blob hash", "invalid blob hash", "invalid blob hash"},
      {std::string(64, 'A'), "invalid blob hash", "invalid blob hash", "invalid blob hash"},
      {"../" + std::string(61, 'a'), "invalid blob hash", "invalid blob hash", "invalid blob hash"},
      {absent, missing, missing, missing},
      {voice_only, missing, missing, missing},
      {random, unknown, unknown, unknown},
      {tiff, "", "", "decode image: "},
      {fake_bmp, "", "", "decode image: "},
      {cut_png, "", "", "decode image: "},
      {huge, "", "", limit("65535")},
      {just_over, "", "", limit("11586")},  // 536,948,496 bytes
  };
  for (const Case& c : cases) {
    const auto dest = dir / "out.img";
    // Removes what an earlier row saved, or the check that a refused save wrote nothing would find
    // that file.
    stdfs::remove(dest);
    auto view = app.call("image_view", hash_arg(c.hash));
    auto save = app.call("save_image", hash_arg(c.hash, dest_arg(dest)));
    auto copy = app.call("copy_image", hash_arg(c.hash));
    if (c.view.empty()) {
      EXPECT_TRUE(view.ok) << c.hash << ": " << view.text;
    } else {
      EXPECT_FALSE(view.ok);
      expect_answer(view.text, c.view, "image_view " + c.hash);
    }
    if (c.save.empty()) {
      EXPECT_EQ(save.text, "null") << c.hash;
    } else {
      EXPECT_FALSE(save.ok);
      expect_answer(save.text, c.save, "save_image " + c.hash);
      EXPECT_FALSE(stdfs::exists(dest)) << c.hash;  // nothing written
    }
    EXPECT_FALSE(copy.ok) << c.hash;
    expect_answer(copy.text, c.copy, "copy_image " + c.hash);
  }
  // The blob is stored with a .jpg name, so this type can only come from its signature.
  EXPECT_EQ(parse(app.call("image_view", hash_arg(tiff)).text).find("mime")->as_string(),
            "image/tiff");
  // Every copy in the table was refused, so nothing may have reached the clipboard.
  EXPECT_FALSE(app.shell().clipboard_image());
}

TEST(ImageCommands, WriteAndClipboardFailuresAndBadArguments) {
  TestApp app;
  vyr_core::testing::TempDir dir;
  const std::string hash = put_image(app, vyr_core::testing::encoded_picture(dir, "png"));

  EXPECT_EQ(app.call("save_image", hash_arg(hash, R"(,"dest":"/nonexistent-dir/p.png")")).text,
            "write /nonexistent-dir/p.png: No such file or directory");
  // The destination is an existing directory, which cannot be opened for writing.
  EXPECT_EQ(app.call("save_image", hash_arg(hash, dest_arg(dir.path()))).text,
            "write " + dir.path().string() + ": Is a directory");

  app.shell().fail_clipboard("the display refused the image");
  EXPECT_EQ(app.call("copy_image", hash_arg(hash)).text,
            "clipboard: the display refused the image");
  EXPECT_FALSE(app.shell().clipboard_image());

  // A wrong type, a missing key and an explicit null are refused alike, with the argument and the
  // command named.
  for (const char* args : {R"({"hash":5})", R"({})", R"({"hash":null})"}) {
    auto r = app.call("image_view", args);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.text.starts_with("invalid args `hash` for command `image_view`: ")) << r.text;
  }
  auto no_dest = app.call("save_image", hash_arg(hash));
  EXPECT_TRUE(no_dest.text.starts_with("invalid args `dest` for command `save_image`: "))
      << no_dest.text;
}

}  // namespace
}  // namespace vyr_desktop
