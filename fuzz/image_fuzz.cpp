// The picture front end: every input is recognised or refused, its header read, and a
// picture of modest size decoded to exactly width x height x 4 bytes, without a crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "image/image_decode.h"
#include "image/image_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vyr_core::ByteView bytes(data, size);
  const auto format = vyr_core::image::detect_image_format(bytes);
  if (!format) return 0;
  auto dims = vyr_core::image::read_image_size(bytes, *format);
  // Big pictures are legal but slow to fuzz; the limit itself has its own tests.
  if (!dims || std::uint64_t{dims->width} * dims->height > (1u << 20)) return 0;
  auto image = vyr_core::image::decode_image_rgba(bytes, *format);
  if (image && image->pixels.size() != std::size_t{image->width} * image->height * 4) std::abort();
  return 0;
}
