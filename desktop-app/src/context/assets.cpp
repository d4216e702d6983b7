/*
 * Serves files from a sorted index and a lookup that yields their compressed bytes. A get finds
 * the index entry, fetches and decompresses its data, checks the size and, for HTML, attaches the
 * policy hashes. A failure at any of these steps gives an empty result.
 */
#include "context/assets.h"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>

namespace vyr_desktop::context {

AssetTable::AssetTable(AssetIndex index, CompressedLookup lookup)
    : index_(index), lookup_(std::move(lookup)) {}

const AssetEntry* AssetTable::find(std::string_view key) const {
  // The binary search relies on entries being sorted by key. It yields the first key not less than
  // the wanted one, so equality still has to be checked.
  auto it = std::ranges::lower_bound(index_.entries, key, {}, &AssetEntry::key);
  if (it == index_.entries.end() || it->key != key) return nullptr;
  return &*it;
}

// Asks the index alone, so get can still come back empty for a key reported here.
bool AssetTable::contains(std::string_view key) const { return find(key) != nullptr; }

std::optional<Asset> AssetTable::get(std::string_view key) const {
  const AssetEntry* entry = find(key);
  if (!entry || !lookup_) return std::nullopt;
  auto compressed = lookup_(entry->key);
  if (!compressed) return std::nullopt;
  auto bytes = brotli_decompress(*compressed, entry->size);
  if (!bytes) return std::nullopt;
  Asset asset{std::move(*bytes), std::string(entry->content_type), {}};
  // A prefix test, because the content type may carry a charset. An HTML page gets the hashes of
  // all script files first, then those listed under its own key.
  if (entry->content_type.starts_with("text/html")) {
    for (auto h : index_.script_hashes) asset.csp_sources.emplace_back(h);
    for (const auto& page : index_.page_hashes)
      if (page.key == entry->key)
        for (auto h : page.hashes) asset.csp_sources.emplace_back(h);
  }
  return asset;
}

std::optional<vyr_core::Bytes> brotli_decompress(vyr_core::ByteView data, std::size_t size_hint) {
  // One spare byte: a stream longer than the index says fails instead of fitting.
  vyr_core::Bytes out(size_hint + 1);
  std::size_t out_size = out.size();
  if (BrotliDecoderDecompress(data.size(), data.data(), &out_size, out.data()) ==
      BROTLI_DECODER_RESULT_SUCCESS) {
    // For a hint of 10 the buffer holds 11 bytes: an 11-byte stream decodes but is refused here,
    // as is a 9-byte one, and a longer one already fails in the decoder.
    if (out_size != size_hint) return std::nullopt;
    out.resize(out_size);
    return out;
  }
  // The size in the index is exact for this build; a mismatch means foreign data.
  return std::nullopt;
}

vyr_core::Bytes brotli_compress(vyr_core::ByteView data) {
  vyr_core::Bytes out(BrotliEncoderMaxCompressedSize(data.size()) + 16);
  std::size_t out_size = out.size();
  // Failure gives an empty vector, which cannot be mistaken for output, since even empty input
  // compresses to at least one byte.
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             data.size(), data.data(), &out_size, out.data()))
    return {};
  out.resize(out_size);
  return out;
}

std::string_view content_type_for(std::string_view key) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".json", "application/json"},
  };
  // Matching is case-sensitive, and the order of the types does not matter: "a.woff2" does not end
  // with ".woff", nor "a.json" with ".js".
  for (const auto& t : kTypes)
    if (key.ends_with(t.ext)) return t.type;
  return "application/octet-stream";
}

}  // namespace vyr_desktop::context
