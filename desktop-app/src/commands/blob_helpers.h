#pragma once
// Blob references from the page, checked before the store is touched, and the images the
// image commands show, save and copy.
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "bytes.h"
#include "errors.h"
#include "image/image_format.h"

namespace vyr_desktop {

// "invalid blob hash" unless 64 lower-case hex digits; "invalid blob media type" unless
// "file", "voice" or "image".
vc::Result<> validate_blob_ref(std::string_view hash, std::string_view media_type);

struct LocalImage {
  vc::Bytes bytes;
  vc::image::ImageFormat format;
};

// The image blob of `hash` held here, and its format by its signature. Errors: "invalid
// blob hash", "image not on this device yet", the read's, "unrecognized image: <why>".
vc::Result<LocalImage> load_local_image(const AppState& state, std::string_view hash);

// The answer of the image view: {"dataB64":…,"mime":…,"ext":…}, compact, in that order.
struct ImageData {
  std::string dataB64;
  std::string mime;
  std::string ext;
};
ImageData image_data_of(const LocalImage& image);
std::string image_data_to_json(const ImageData& data);

}  // namespace vyr_desktop
