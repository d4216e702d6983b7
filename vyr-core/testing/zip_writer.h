#pragma once
// ZIP archives built by tests, with every compression method a runtime archive may use
// and entries a careful reader must refuse (hostile names, links). No ZIP64: small only.

#include <cstdint>
#include <span>
#include <string>

namespace vyr_core::testing {

enum class ZipMethod : std::uint16_t {
  Stored = 0,
  Deflate = 8,
  Bzip2 = 12,
  Lzma = 14,
  Zstd = 93,
  Xz = 95,
};

struct ZipEntry {
  std::string name;  // stored as given, NUL and backslashes included
  std::string data;  // a link's target for a symlink
  ZipMethod method = ZipMethod::Deflate;
  bool symlink = false;
  bool damaged = false;  // the stored data is cut short, so it fails to expand or check
};

std::string make_zip(std::span<const ZipEntry> entries);

}  // namespace vyr_core::testing
