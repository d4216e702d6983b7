/*
 * Turns encoded picture bytes into RGBA through a switch on the caller's format, with one size
 * function and one decode function per format, apart from GIF, whose opener reports the size. Each
 * decoder takes the same path: get the dimensions, pass them to check_size, and only then let
 * pixel memory be allocated. The libpng and giflib states live in small owner structs whose
 * destructors release them on every early return. libjpeg leaves its errors by longjmp, so its
 * decompressor is confined to jpeg_run.
 */
#include "image/image_decode.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

// BMP alone: no maintained library of the system decodes it by itself. Static, so nothing
// clashes with another copy of the decoder in the process.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#endif
#include <stb/stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace vyr_core::image {
namespace {

// The std::unexpected it returns converts to a Result of any value type, so size readers, decoders
// and check_size can all return it directly.
std::unexpected<Error> decode_error(std::string why) {
  return fail(fmt::format("decode image: {}", why));
}

// Width x height x 4 within the limit; the product is formed in 128 bits, so no header
// can overflow it.
Result<> check_size(ImageSize size) {
  // Two 32-bit sides times 4 can need 66 bits, which would wrap in 64. Worked at the limit: 11585
  // x 11585 x 4 = 536,848,900 passes, 11586 x 11586 x 4 = 536,941,584 is refused.
  const unsigned __int128 bytes = static_cast<unsigned __int128>(size.width) * size.height * 4;
  if (bytes > kMaxDecodedImageBytes)
    return decode_error(fmt::format("{}x{} pixels need more than the {} bytes a picture may take",
                                    size.width, size.height, kMaxDecodedImageBytes));
  // A zero side makes the product 0, which passes the test above, so it needs a refusal of its
  // own.
  if (size.width == 0 || size.height == 0) return decode_error("the picture has no pixels");
  return {};
}

// --- PNG ---------------------------------------------------------------------------------

struct PngImage {
  // Owns libpng's simplified-read state. The version must be set before the first call, as libpng
  // refuses a structure without it. The destructor matters most when only the header was read or
  // check_size refused the picture, because then no finishing call releases the state.
  png_image image{};
  PngImage() { image.version = PNG_IMAGE_VERSION; }
  ~PngImage() { png_image_free(&image); }
};

// Leaves the read open in `png` so that decode_png can finish it. libpng keeps a pointer to
// `bytes` rather than a copy, so the input must stay alive until then.
Result<ImageSize> png_size(ByteView bytes, PngImage& png) {
  if (!png_image_begin_read_from_memory(&png.image, bytes.data(), bytes.size()))
    return decode_error(png.image.message);
  return ImageSize{png.image.width, png.image.height};
}

Result<RgbaImage> decode_png(ByteView bytes) {
  PngImage png;
  auto size = png_size(bytes, png);
  if (!size) return std::unexpected(std::move(size.error()));
  if (auto ok = check_size(*size); !ok) return std::unexpected(std::move(ok.error()));
  // Must come after the header read, which fills in the file's own format, and before
  // PNG_IMAGE_SIZE, which computes the buffer size from this field.
  png.image.format = PNG_FORMAT_RGBA;
  RgbaImage out{size->width, size->height, Bytes(PNG_IMAGE_SIZE(png.image))};
  // A row stride of 0 means tightly packed rows, matching the unpadded layout of RgbaImage.
  if (!png_image_finish_read(&png.image, nullptr, out.pixels.data(), 0, nullptr))
    return decode_error(png.image.message);
  return out;
}

// --- JPEG --------------------------------------------------------------------------------
// The library reports fatal errors by calling back; the callback jumps back to the one
// frame below that owns nothing but plain data, so no destructor is skipped.

struct JpegError {
  // Must stay the first member: libjpeg hands back only a pointer to this manager, and jpeg_fail
  // casts it to the whole JpegError.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Stands in for libjpeg's default handler, which would exit the process. It must not return, since
// the library doesn't expect to continue after a fatal error. The text is formatted before the
// jump, while the error's details are still at hand.
void jpeg_fail(j_common_ptr info) {
  auto* err = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, err->message);
  std::longjmp(err->jump, 1);
}

// Drops warnings and trace messages, which libjpeg would otherwise print to stderr. Damage that
// the library can work around therefore doesn't fail the decode.
void jpeg_quiet(j_common_ptr, int) {}

// Reads the header and, when `pixels` is given, the picture into it; false with
// `err.message` set on failure.
bool jpeg_run(ByteView bytes, JpegError& err, ImageSize& size, std::uint8_t* pixels,
              bool header_only) {
  jpeg_decompress_struct info;
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = jpeg_quiet;
  // Set before the decompressor is created, because creation and each later call may end in
  // jpeg_fail. A jump lands here with a nonzero value, releases the decompressor and reports
  // failure. Keep objects with destructors out of this function: longjmp would not run them.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  size = {info.image_width, info.image_height};
  // Header only: the decompressor is destroyed without being finished, as decompression was never
  // started.
  if (header_only || !pixels) {
    jpeg_destroy_decompress(&info);
    return true;
  }
  // Set between jpeg_read_header, which picks a default output colour space, and
  // jpeg_start_decompress, which acts on the choice. The extended RGBA space comes from
  // libjpeg-turbo, which writes 255 as alpha.
  info.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&info);
  const std::size_t stride = std::size_t{info.output_width} * 4;
  // The library advances output_scanline itself, so it serves as both loop counter and row index.
  // `pixels` must hold width x height x 4 bytes, as no bound is checked here.
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = pixels + std::size_t{info.output_scanline} * stride;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

Result<ImageSize> jpeg_size(ByteView bytes) {
  JpegError err{};
  ImageSize size;
  if (!jpeg_run(bytes, err, size, nullptr, true)) return decode_error(err.message);
  return size;
}

// Runs the library twice over the same bytes. The first run yields only the size, so the limit
// check and the allocation happen outside the frame that longjmp can cut short. The second run
// fills the buffer.
Result<RgbaImage> decode_jpeg(ByteView bytes) {
  auto size = jpeg_size(bytes);
  if (!size) return std::unexpected(std::move(size.error()));
  if (auto ok = check_size(*size); !ok) return std::unexpected(std::move(ok.error()));
  RgbaImage out{size->width, size->height, Bytes(std::size_t{size->width} * size->height * 4)};
  JpegError err{};
  ImageSize decoded;
  if (!jpeg_run(bytes, err, decoded, out.pixels.data(), false)) return decode_error(err.message);
  return out;
}

// --- GIF ---------------------------------------------------------------------------------

struct GifSource {
  ByteView bytes;
  std::size_t at = 0;
};

// giflib's read callback, fed from memory. Near the end it returns fewer bytes than wanted, which
// giflib takes as a read error, so truncated input fails instead of reading past the view. `at`
// never passes the size, so the subtraction can't wrap.
int gif_read(GifFileType* gif, GifByteType* into, int want) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  const std::size_t left = src->bytes.size() - src->at;
  const std::size_t n = std::min<std::size_t>(left, static_cast<std::size_t>(want));
  std::memcpy(into, src->bytes.data() + src->at, n);
  src->at += n;
  return static_cast<int>(n);
}

// Closes the decoder on every way out. Declare it after the GifSource it reads from, so that it is
// destroyed first. The close error is dropped, as a destructor has nobody to report it to.
struct GifFile {
  GifFileType* gif = nullptr;
  ~GifFile() {
    int ignored = 0;
    if (gif) DGifCloseFile(gif, &ignored);
  }
};

// GifErrorString gives null for a code it doesn't know; the number then takes its place, e.g. "GIF
// error 999".
std::string gif_text(int code) {
  const char* text = GifErrorString(code);
  return text ? text : fmt::format("GIF error {}", code);
}

Result<ImageSize> gif_open(GifSource& src, GifFile& file) {
  int code = 0;
  file.gif = DGifOpen(&src, gif_read, &code);
  if (!file.gif) return decode_error(gif_text(code));
  return ImageSize{static_cast<std::uint32_t>(file.gif->SWidth),
                   static_cast<std::uint32_t>(file.gif->SHeight)};
}

// The first frame, drawn on a transparent canvas the size of the logical screen.
Result<RgbaImage> decode_gif(ByteView bytes) {
  GifSource src{bytes};
  GifFile file;
  auto size = gif_open(src, file);
  if (!size) return std::unexpected(std::move(size.error()));
  if (auto ok = check_size(*size); !ok) return std::unexpected(std::move(ok.error()));
  GifFileType* gif = file.gif;
  RgbaImage out{size->width, size->height, Bytes(std::size_t{size->width} * size->height * 4, 0)};
  // Pixel indexes run from 0 to 255, so -1 matches none of them until an extension names a
  // transparent colour.
  int transparent = -1;
  for (;;) {
    GifRecordType record;
    if (DGifGetRecordType(gif, &record) == GIF_ERROR) return decode_error(gif_text(gif->Error));
    if (record == TERMINATE_RECORD_TYPE) return decode_error("the GIF holds no frame");
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &code, &block) == GIF_ERROR)
        return decode_error(gif_text(gif->Error));
      // block[0] is the length of the sub-block, bit 0 of block[1] says whether a transparent
      // index is given, and block[4] holds it. The length test guards that last read.
      if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4 && (block[1] & 1))
        transparent = block[4];
      // An extension is a chain of sub-blocks ended by a null block. It has to be read to its end,
      // or the next record type would be taken from the middle of it.
      while (block) {
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR)
          return decode_error(gif_text(gif->Error));
      }
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return decode_error(gif_text(gif->Error));
    const GifImageDesc& desc = gif->Image;
    // A frame's own colour table takes precedence over the one for the whole file.
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    if (!map) return decode_error("the GIF frame has no colour table");
    if (desc.Width <= 0 || desc.Height <= 0 || desc.Left < 0 || desc.Top < 0 ||
        desc.Width > 65535 || desc.Height > 65535)
      return decode_error("the GIF frame has no valid size");
    // Sized by the frame, not the canvas, since DGifGetLine writes a full frame row even when part
    // of it lies outside.
    std::vector<GifPixelType> line(static_cast<std::size_t>(desc.Width));
    // Interlaced frames come in four passes of rows.
    static constexpr int kStart[] = {0, 4, 2, 1};
    // For a frame 10 rows high the passes give rows 0 and 8, then 4, then 2 and 6, then 1, 3, 5, 7
    // and 9: each row once.
    static constexpr int kStep[] = {8, 8, 4, 2};
    const int passes = desc.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
      const int start = desc.Interlace ? kStart[pass] : 0;
      const int step = desc.Interlace ? kStep[pass] : 1;
      for (int y = start; y < desc.Height; y += step) {
        if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR)
          return decode_error(gif_text(gif->Error));
        const long row = desc.Top + y;
        // Tested only after the row was read, because the compressed rows follow one another and
        // can't be skipped. It continues rather than breaks, to keep the stream in step.
        if (row >= static_cast<long>(out.height)) continue;
        for (int x = 0; x < desc.Width; ++x) {
          const long col = desc.Left + x;
          if (col >= static_cast<long>(out.width)) break;
          const int index = line[static_cast<std::size_t>(x)];
          // Transparent pixels, and indexes beyond the colour table, leave the canvas at its
          // initial 0,0,0,0.
          if (index == transparent || index >= map->ColorCount) continue;
          const GifColorType& c = map->Colors[index];
          std::uint8_t* p =
              out.pixels.data() + (static_cast<std::size_t>(row) * out.width + col) * 4;
          p[0] = c.Red;
          p[1] = c.Green;
          p[2] = c.Blue;
          p[3] = 255;
        }
      }
    }
    // Returns after the first frame, so whatever follows it in the file is never read.
    return out;
  }
}

// --- WebP and BMP ------------------------------------------------------------------------

Result<ImageSize> webp_size(ByteView bytes) {
  int w = 0, h = 0;
  if (!WebPGetInfo(bytes.data(), bytes.size(), &w, &h))
    return decode_error("not a valid WebP picture");
  return ImageSize{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

Result<RgbaImage> decode_webp(ByteView bytes) {
  auto size = webp_size(bytes);
  if (!size) return std::unexpected(std::move(size.error()));
  if (auto ok = check_size(*size); !ok) return std::unexpected(std::move(ok.error()));
  RgbaImage out{size->width, size->height, Bytes(std::size_t{size->width} * size->height * 4)};
  // Takes the buffer size and the row stride, and returns null on failure. The stride fits an int,
  // as WebP sides are at most 16384 pixels.
  if (!WebPDecodeRGBAInto(bytes.data(), bytes.size(), out.pixels.data(), out.pixels.size(),
                          static_cast<int>(size->width * 4)))
    return decode_error("the WebP picture could not be decoded");
  return out;
}

Result<ImageSize> bmp_size(ByteView bytes) {
  int w = 0, h = 0, channels = 0;
  // stb takes the length as an int, so the bound is tested before the cast. decode_bmp relies on
  // this check for its own cast.
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX) ||
      !stbi_info_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &channels))
    return decode_error(fmt::format("not a valid bitmap ({})", stbi_failure_reason()));
  return ImageSize{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

Result<RgbaImage> decode_bmp(ByteView bytes) {
  auto size = bmp_size(bytes);
  if (!size) return std::unexpected(std::move(size.error()));
  if (auto ok = check_size(*size); !ok) return std::unexpected(std::move(ok.error()));
  int w = 0, h = 0, channels = 0;
  // The last argument asks for 4 channels whatever the file has; `channels` merely receives the
  // file's own count. stb allocates the result itself, hence the copy into `out` and the
  // stbi_image_free.
  stbi_uc* pixels =
      stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &channels, 4);
  if (!pixels) return decode_error(fmt::format("not a valid bitmap ({})", stbi_failure_reason()));
  RgbaImage out{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), {}};
  out.pixels.assign(pixels, pixels + std::size_t{out.width} * out.height * 4);
  stbi_image_free(pixels);
  return out;
}

std::unexpected<Error> unsupported(ImageFormat format) {
  return decode_error(fmt::format("the {} format is not supported", image_format_ext(format)));
}

}  // namespace

// Applies no limit: a size that decode_image_rgba would refuse, even one with a zero side, can be
// returned here.
Result<ImageSize> read_image_size(ByteView bytes, ImageFormat format) {
  switch (format) {
    case ImageFormat::Png: {
      PngImage png;
      return png_size(bytes, png);
    }
    case ImageFormat::Jpeg:
      return jpeg_size(bytes);
    case ImageFormat::Gif: {
      GifSource src{bytes};
      GifFile file;
      return gif_open(src, file);
    }
    case ImageFormat::WebP:
      return webp_size(bytes);
    case ImageFormat::Bmp:
      return bmp_size(bytes);
    default:
      return unsupported(format);
  }
}

// Trusts `format` without looking at the signature; bytes of another kind fail inside the chosen
// library.
Result<RgbaImage> decode_image_rgba(ByteView bytes, ImageFormat format) {
  switch (format) {
    case ImageFormat::Png:
      return decode_png(bytes);
    case ImageFormat::Jpeg:
      return decode_jpeg(bytes);
    case ImageFormat::Gif:
      return decode_gif(bytes);
    case ImageFormat::WebP:
      return decode_webp(bytes);
    case ImageFormat::Bmp:
      return decode_bmp(bytes);
    default:
      return unsupported(format);
  }
}

}  // namespace vyr_core::image
