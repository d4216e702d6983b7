#pragma once
// Recognising an image's format from its first bytes. Image blobs are all stored as
// "<hash>.jpg" whatever they hold, so the bytes, never the name, say what a picture is.
//
// Signatures, tried in this order (the first match wins; bytes shorter than a signature
// do not match it): PNG 89 50 4E 47 0D 0A 1A 0A; JPEG FF D8 FF; GIF "GIF89a" or "GIF87a";
// WebP "RIFF", 4 bytes, "WEBP"; TIFF "MM" 00 2A or "II" 2A 00; DDS "DDS "; BMP "BM";
// ICO 00 00 01 00; Radiance HDR "#?RADIANCE"; AVIF 00 00, 2 bytes, "ftypavif"; OpenEXR
// 76 2F 31 01; QOI "qoif"; PNM "P1" to "P7"; farbfeld "farbfeld".

#include <optional>
#include <string>
#include <string_view>

#include "bytes.h"
#include "errors.h"

namespace vyr_core::image {

enum class ImageFormat {
  Png,
  Jpeg,
  Gif,
  WebP,
  Tiff,
  Dds,
  Bmp,
  Ico,
  Hdr,
  Avif,
  OpenExr,
  Qoi,
  Pnm,
  Farbfeld
};

// The media type ("image/png", ...) and file extension without a dot ("png", ...).
std::string_view image_format_mime(ImageFormat format);
std::string_view image_format_ext(ImageFormat format);

// The format whose signature starts `bytes`, or none.
std::optional<ImageFormat> detect_image_format(ByteView bytes);

// As detect_image_format, failing with "unrecognized image: <why>".
Result<ImageFormat> recognize_image(ByteView bytes);

}  // namespace vyr_core::image
