/*
 * Finds a picture's format by comparing its first bytes with a fixed table of signatures, and maps
 * each format to its media type and extension. Detection walks the table in order and stops at the
 * first match; recognize_image wraps it to turn "none" into an error. Everything is constant data,
 * so the functions keep no state between calls.
 */
#include "image/image_format.h"

#include <array>

namespace vyr_core::image {
namespace {

// One signature: its bytes, with '?' standing for any byte where `wild` says so.
struct Signature {
  ImageFormat format;
  std::string_view bytes;
  // Left empty, it means that every byte must match exactly.
  std::string_view wild = {};  // same length as bytes: 'x' marks a byte of any value
};

using namespace std::string_view_literals;

// The sv suffix keeps the full length of literals with zero bytes; without it a view would end at
// the first zero. A new entry with wildcards needs a mask of equal length, as `matches` indexes
// both with the same i.
constexpr std::array kSignatures = {
    Signature{ImageFormat::Png, "\x89PNG\r\n\x1a\n"sv},
    Signature{ImageFormat::Jpeg, "\xff\xd8\xff"sv},
    Signature{ImageFormat::Gif, "GIF89a"sv},
    Signature{ImageFormat::Gif, "GIF87a"sv},
    Signature{ImageFormat::WebP, "RIFF\0\0\0\0WEBP"sv, "....xxxx...."sv},
    Signature{ImageFormat::Tiff, "MM\0\x2a"sv},
    Signature{ImageFormat::Tiff, "II\x2a\0"sv},
    Signature{ImageFormat::Dds, "DDS "sv},
    Signature{ImageFormat::Bmp, "BM"sv},
    Signature{ImageFormat::Ico, "\0\0\x01\0"sv},
    Signature{ImageFormat::Hdr, "#?RADIANCE"sv},
    Signature{ImageFormat::Avif, "\0\0\0\0ftypavif"sv, "..xx........"sv},
    Signature{ImageFormat::OpenExr, "\x76\x2f\x31\x01"sv},
    Signature{ImageFormat::Qoi, "qoif"sv},
    Signature{ImageFormat::Pnm, "P1"sv},
    Signature{ImageFormat::Pnm, "P2"sv},
    Signature{ImageFormat::Pnm, "P3"sv},
    Signature{ImageFormat::Pnm, "P4"sv},
    Signature{ImageFormat::Pnm, "P5"sv},
    Signature{ImageFormat::Pnm, "P6"sv},
    Signature{ImageFormat::Pnm, "P7"sv},
    Signature{ImageFormat::Farbfeld, "farbfeld"sv},
};

bool matches(const Signature& s, std::string_view data) {
  // Guards the indexing below, and makes empty input match nothing.
  if (data.size() < s.bytes.size()) return false;
  for (std::size_t i = 0; i < s.bytes.size(); ++i) {
    // With the WebP mask, bytes 4 to 7 are skipped: "RIFF1234WEBP" matches, while "RIFF1234WAVE"
    // fails at index 9, 'A' against 'E'.
    if (!s.wild.empty() && s.wild[i] == 'x') continue;
    if (data[i] != s.bytes[i]) return false;
  }
  return true;
}

struct Names {
  std::string_view mime, ext;
};

// The views point to string literals, so they stay valid for the whole run. The switch has no
// default, which lets compilers warn when a new format lacks a case; a value outside the enum gets
// empty names.
constexpr Names names_of(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png:
      return {"image/png", "png"};
    case ImageFormat::Jpeg:
      return {"image/jpeg", "jpg"};
    case ImageFormat::Gif:
      return {"image/gif", "gif"};
    case ImageFormat::WebP:
      return {"image/webp", "webp"};
    case ImageFormat::Tiff:
      return {"image/tiff", "tiff"};
    case ImageFormat::Dds:
      return {"image/vnd-ms.dds", "dds"};
    case ImageFormat::Bmp:
      return {"image/bmp", "bmp"};
    case ImageFormat::Ico:
      return {"image/x-icon", "ico"};
    case ImageFormat::Hdr:
      return {"image/vnd.radiance", "hdr"};
    case ImageFormat::Avif:
      return {"image/avif", "avif"};
    case ImageFormat::OpenExr:
      return {"image/x-exr", "exr"};
    case ImageFormat::Qoi:
      return {"image/x-qoi", "qoi"};
    case ImageFormat::Pnm:
      return {"image/x-portable-anymap", "pbm"};
    case ImageFormat::Farbfeld:
      return {"application/octet-stream", "ff"};
  }
  return {};
}

}  // namespace

std::string_view image_format_mime(ImageFormat format) { return names_of(format).mime; }
std::string_view image_format_ext(ImageFormat format) { return names_of(format).ext; }

// Judges the signature alone: "BM not a bitmap" is detected as Bmp, and only decoding shows that
// it isn't one.
std::optional<ImageFormat> detect_image_format(ByteView bytes) {
  const std::string_view data = as_chars(bytes);
  for (const Signature& s : kSignatures)
    if (matches(s, data)) return s.format;
  return std::nullopt;
}

Result<ImageFormat> recognize_image(ByteView bytes) {
  if (auto format = detect_image_format(bytes)) return *format;
  return fail("unrecognized image: the image format could not be determined");
}

}  // namespace vyr_core::image
