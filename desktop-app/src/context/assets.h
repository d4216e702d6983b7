#pragma once
// The embedded interface files: the page, its script, its style sheet and
// fonts, each stored Brotli-compressed. Keys are absolute paths ("/index.html",
// "/assets/index-<tag>.js"); lookups are exact and case-sensitive.
//
// The index (keys, content types, policy hashes) is generated at build time
// beside the compressed data; where the data lives (a GResource bundle in the
// executable, memory in tests) is the `CompressedLookup`'s business.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.h"

namespace vyr_desktop::context {

struct AssetEntry {
  std::string_view key;
  std::string_view content_type;
  std::size_t size = 0;  // uncompressed bytes
};

struct PageHashes {
  std::string_view key;                      // an HTML key
  std::span<const std::string_view> hashes;  // its inline scripts and styles
};

struct AssetIndex {
  std::span<const AssetEntry> entries;              // sorted by key
  std::span<const std::string_view> script_hashes;  // "'sha256-<base64>'" per script file
  std::span<const PageHashes> page_hashes;
};

// Compressed bytes of a key the index holds, or nothing.
using CompressedLookup = std::function<std::optional<vyr_core::ByteView>(std::string_view key)>;

struct Asset {
  vyr_core::Bytes bytes;
  std::string content_type;
  // For an HTML page: the sources to add to `script-src` of its policy.
  std::vector<std::string> csp_sources;
};

class AssetTable {
 public:
  AssetTable(AssetIndex index, CompressedLookup lookup);

  // The uncompressed asset, or nothing for a key not in the table. Data that
  // fails to decompress is reported as absent: it was made by this build.
  std::optional<Asset> get(std::string_view key) const;
  bool contains(std::string_view key) const;
  const AssetIndex& index() const { return index_; }

 private:
  const AssetEntry* find(std::string_view key) const;
  AssetIndex index_;
  CompressedLookup lookup_;
};

// Brotli helpers shared by the build tool and the table.
std::optional<vyr_core::Bytes> brotli_decompress(vyr_core::ByteView data, std::size_t size_hint);
vyr_core::Bytes brotli_compress(vyr_core::ByteView data);

// The content type the shell sends for a key, from its extension.
std::string_view content_type_for(std::string_view key);

}  // namespace vyr_desktop::context
