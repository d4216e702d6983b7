/*
 * Checks the validation of references and the loading of image blobs. A table pairs each reference
 * with its expected message, an empty one standing for success; after that, blobs are put straight
 * into a TestApp's store and loaded back through the helpers, with no command in between.
 */
#include "commands/blob_helpers.h"

#include <gtest/gtest.h>

#include "harness.h"
#include "sync/blobs/blob.h"

namespace vyr_desktop {
namespace {

TEST(BlobHelpers, ChecksReferencesAndRecognisesImagesByTheirBytes) {
  const std::string hex(64, 'a');
  struct Ref {
    std::string hash, media, answer;
  };
  // Each bad hash breaks one rule: upper case, 63 digits instead of 64, and a path. The path is
  // kept at 64 characters, so its length alone cannot refuse it.
  for (const Ref& c : std::vector<Ref>{{hex, "image", ""},
                                       {hex, "voice", ""},
                                       {hex, "file", ""},
                                       {std::string(64, 'A'), "image", "invalid blob hash"},
                                       {hex.substr(1), "image", "invalid blob hash"},
                                       {"../" + hex.substr(3), "image", "invalid blob hash"},
                                       {hex, "Image", "invalid blob media type"},
                                       {hex, "images", "invalid blob media type"}}) {
    auto r = validate_blob_ref(c.hash, c.media);
    EXPECT_EQ(r ? "" : r.error().message(), c.answer) << c.hash << " " << c.media;
  }

  testing::TestApp app;
  auto put = [&](std::string_view content, std::string_view media) {
    vc::Bytes bytes(content.begin(), content.end());
    auto hash = *vc::sync::sha256_hex(bytes);
    EXPECT_TRUE(vc::sync::blob_store_put_bytes(app.state()->blob_store, hash, media, bytes));
    return hash;
  };
  // The eight signature bytes are enough here; the four dots after them are no real PNG data.
  auto png = put("\x89PNG\r\n\x1a\n....", "image");
  auto pnm = put("P5\n1 1\n255\n\x01", "image");
  auto unknown = put("hello", "image");
  auto voice = put("voice only", "voice");
  auto data = image_data_of(*load_local_image(*app.state(), png));
  EXPECT_EQ(image_data_to_json(data),
            R"({"dataB64":"iVBORw0KGgouLi4u","mime":"image/png","ext":"png"})");
  data = image_data_of(*load_local_image(*app.state(), pnm));
  EXPECT_EQ(data.mime, "image/x-portable-anymap");
  EXPECT_EQ(data.ext, "pbm");
  EXPECT_TRUE(load_local_image(*app.state(), unknown)
                  .error()
                  .message()
                  .starts_with("unrecognized image: "));
  // The voice blob is in the store, but the helper looks under the media type "image", where this
  // hash has nothing.
  EXPECT_EQ(load_local_image(*app.state(), voice).error().message(),
            "image not on this device yet");
  EXPECT_EQ(load_local_image(*app.state(), "a/" + hex.substr(2)).error().message(),
            "invalid blob hash");
}

}  // namespace
}  // namespace vyr_desktop
