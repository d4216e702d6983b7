#pragma once
// Decoding a picture to 8-bit RGBA for the clipboard: 4 bytes per pixel (red, green, blue,
// alpha), rows top to bottom, no padding; a picture without alpha gets 255. PNG, JPEG,
// GIF (its first frame, on a canvas of the logical screen), WebP and BMP decode; every
// other recognised format is refused as unsupported.
//
// Pictures come from other devices. The dimensions are read from the header first, and a
// picture whose RGBA form would pass 512 MiB is refused before anything is allocated for
// it. Every error reads "decode image: <why>".

#include <cstdint>

#include "bytes.h"
#include "errors.h"
#include "image/image_format.h"

namespace vyr_core::image {

inline constexpr std::uint64_t kMaxDecodedImageBytes = 536'870'912;

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes pixels;  // width * height * 4
};

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// The picture's dimensions as its header gives them, without decoding it.
Result<ImageSize> read_image_size(ByteView bytes, ImageFormat format);

// The picture in RGBA, decoded as `format` (never guessed again).
Result<RgbaImage> decode_image_rgba(ByteView bytes, ImageFormat format);

}  // namespace vyr_core::image
