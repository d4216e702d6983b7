/*
 * Builds a ZIP archive in memory. Each entry is compressed by the helper for its method and
 * appended behind a local header, while its central directory record grows in a second string.
 * That string follows the last entry, and the end record closes the archive. Sizes and offsets are
 * written as 32 bits and the entry count as 16, so input must stay within those. A codec failure
 * throws and no archive is returned.
 */
#include "zip_writer.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <stdexcept>
#include <vector>

namespace vyr_core::testing {

namespace {

// Low byte first, as ZIP requires: put32 of 0x04034b50 gives the bytes 50 4b 03 04.
void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8 & 0xff);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

std::string deflate_raw(const std::string& in) {
  z_stream z{};
  // Negative window bits ask for a raw deflate stream; a zlib header and checksum would make the
  // entry unreadable as ZIP method 8.
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // Room for the worst case lets a single Z_FINISH call reach Z_STREAM_END.
  std::string out(deflateBound(&z, in.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  // The encoder is released before the result is checked, so the throw below does not leak it.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

std::string bzip2(const std::string& in) {
  // bzip2's worst case is one percent plus 600 bytes, so 1000 bytes of input reserve 1610. The
  // call takes n as the capacity and returns the compressed length in it.
  unsigned int n = static_cast<unsigned int>(in.size() + in.size() / 100 + 600);
  std::string out(n, '\0');
  if (BZ2_bzBuffToBuffCompress(out.data(), &n, const_cast<char*>(in.data()),
                               static_cast<unsigned int>(in.size()), 9, 0, 0) != BZ_OK)
    throw std::runtime_error("bzip2");
  out.resize(n);
  return out;
}

// Takes an encoder that is already set up, finishes it in one call and frees it whether coding
// succeeded or not, so callers must not end it again. Output that outgrows the buffer does not
// reach LZMA_STREAM_END and throws.
std::string run_lzma(lzma_stream& s, const std::string& in) {
  std::string out(in.size() + in.size() / 2 + 1024, '\0');
  s.next_in = reinterpret_cast<const std::uint8_t*>(in.data());
  s.avail_in = in.size();
  s.next_out = reinterpret_cast<std::uint8_t*>(out.data());
  s.avail_out = out.size();
  lzma_ret rc = lzma_code(&s, LZMA_FINISH);
  out.resize(s.total_out);
  lzma_end(&s);
  if (rc != LZMA_STREAM_END) throw std::runtime_error("lzma");
  return out;
}

std::string xz(const std::string& in) {
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_easy_encoder(&s, 6, LZMA_CHECK_CRC64) != LZMA_OK) throw std::runtime_error("xz");
  return run_lzma(s, in);
}

// The ZIP form of LZMA: version 2 bytes, properties size 2 bytes, the 5 property bytes,
// then the raw stream (ended by its end marker, which flag bit 1 announces).
std::string lzma_zip(const std::string& in) {
  lzma_options_lzma options;
  lzma_lzma_preset(&options, 6);
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_alone_encoder(&s, &options) != LZMA_OK) throw std::runtime_error("lzma_alone");
  std::string alone = run_lzma(s, in);
  // The .lzma header: 5 property bytes, then 8 bytes of (unknown) size.
  std::string out;
  out += '\x10';
  out += '\x02';
  put16(out, 5);
  out += alone.substr(0, 5);
  // Skips 5 + 8 = 13 header bytes; the size field is dropped because ZIP keeps sizes in its own
  // headers.
  out += alone.substr(13);
  return out;
}

std::string zstd(const std::string& in) {
  std::string out(ZSTD_compressBound(in.size()), '\0');
  std::size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
  // The return value is either a length or an error code, so it must be tested before it sizes the
  // string.
  if (ZSTD_isError(n)) throw std::runtime_error("zstd");
  out.resize(n);
  return out;
}

std::string compress(ZipMethod method, const std::string& in) {
  switch (method) {
    case ZipMethod::Stored:
      return in;
    case ZipMethod::Deflate:
      return deflate_raw(in);
    case ZipMethod::Bzip2:
      return bzip2(in);
    case ZipMethod::Lzma:
      return lzma_zip(in);
    case ZipMethod::Zstd:
      return zstd(in);
    case ZipMethod::Xz:
      return xz(in);
  }
  throw std::runtime_error("zip method");
}

// The ZIP version needed to extract, times ten: 20 means 2.0 and 46 means 4.6. Zstd and Xz take
// the default.
std::uint16_t needed_version(ZipMethod method) {
  switch (method) {
    case ZipMethod::Stored:
      return 10;
    case ZipMethod::Deflate:
      return 20;
    case ZipMethod::Bzip2:
      return 46;
    case ZipMethod::Lzma:
      return 63;
    default:
      return 63;
  }
}

}  // namespace

std::string make_zip(std::span<const ZipEntry> entries) {
  std::string out;
  std::string central;
  for (const auto& e : entries) {
    std::string data = compress(e.method, e.data);
    // Cut after compression: the compressed size written below matches the shortened data, so
    // later entries stay reachable, while the CRC and full size still describe the whole. An empty
    // stored entry has nothing to cut.
    if (e.damaged) data.resize(data.size() / 2);
    auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    std::uint16_t flags = e.method == ZipMethod::Lzma ? 2 : 0;
    auto method = static_cast<std::uint16_t>(e.method);
    // Taken before the local header is written, because the central record must point at that
    // header's signature.
    auto offset = static_cast<std::uint32_t>(out.size());
    // The run of fields that local and central headers share, in the same order; the central
    // header adds its own before and after.
    auto local = [&](std::string& to) {
      put16(to, needed_version(e.method));
      put16(to, flags);
      put16(to, method);
      put16(to, 0);     // time
      // Year 0 (1980), month 1 shifted left by 5, day 1: 32 + 1 = 0x21.
      put16(to, 0x21);  // date: 1980-01-01
      put32(to, crc);
      put32(to, static_cast<std::uint32_t>(data.size()));
      put32(to, static_cast<std::uint32_t>(e.data.size()));
      put16(to, static_cast<std::uint32_t>(e.name.size()));
      put16(to, 0);  // extra
    };
    put32(out, 0x04034b50);
    local(out);
    out += e.name;
    out += data;

    put32(central, 0x02014b50);
    put16(central, 3 << 8 | 63);  // made by Unix, so the mode bits count
    local(central);
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    // Octal 0120000 marks a link and 0100000 a regular file; the mode belongs in the upper half of
    // the external attributes.
    std::uint32_t mode = e.symlink ? 0120777 : 0100644;
    put32(central, mode << 16);
    put32(central, offset);
    central += e.name;
  }
  auto central_at = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  // Two zero disk numbers mean a single-part archive, which is why the count on this disk and the
  // total count are equal.
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_at);
  put16(out, 0);
  return out;
}

}  // namespace vyr_core::testing
