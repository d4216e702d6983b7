/*
 * Checks blob references and turns an image blob of the store into the JSON answer for the page.
 * The image goes from load_local_image, which reads the bytes and recognizes their format, through
 * image_data_of, which encodes them, to image_data_to_json. Failures come back as results that
 * carry a short message.
 */
#include "commands/blob_helpers.h"

#include "json/write.h"
#include "sync/blobs/blob.h"
#include "text/base64.h"

namespace vyr_desktop {

vc::Result<> validate_blob_ref(std::string_view hash, std::string_view media_type) {
  if (!vc::sync::blob_hash_is_valid(hash)) return vc::fail("invalid blob hash");
  if (!vc::sync::blob_media_type_is_known(media_type)) return vc::fail("invalid blob media type");
  return {};
}

vc::Result<LocalImage> load_local_image(const AppState& state, std::string_view hash) {
  if (!vc::sync::blob_hash_is_valid(hash)) return vc::fail("invalid blob hash");
  // Absence has its own message, so a failed read further down concerns a blob that was found in
  // the store.
  if (!vc::sync::blob_store_contains(state.blob_store, hash, "image"))
    return vc::fail("image not on this device yet");
  auto bytes = vc::sync::blob_store_read(state.blob_store, hash, "image");
  if (!bytes) {
    return vc::fail("read blob " +
                    vc::sync::blob_store_path(state.blob_store, hash, "image")->string());
  }
  // The media type "image" does not tell one picture format from another, so the bytes must.
  auto format = vc::image::recognize_image(*bytes);
  if (!format) return std::unexpected(std::move(format.error()));
  return LocalImage{std::move(*bytes), *format};
}

ImageData image_data_of(const LocalImage& image) {
  return ImageData{vc::base64_encode(image.bytes),
                   std::string(vc::image::image_format_mime(image.format)),
                   std::string(vc::image::image_format_ext(image.format))};
}

std::string image_data_to_json(const ImageData& data) {
  std::string out = "{\"dataB64\":";
  vc::json::write(data.dataB64, out);
  out += ",\"mime\":";
  vc::json::write(data.mime, out);
  out += ",\"ext\":";
  vc::json::write(data.ext, out);
  out += '}';
  return out;
}

}  // namespace vyr_desktop
