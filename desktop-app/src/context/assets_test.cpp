/*
 * Checks the asset table in two settings: small hand-made tables, which fix the rules for keys,
 * hashes and damaged data, and the table embedded in the build, which must be consistent with
 * itself. The last test follows a script from its stored bytes through its digest to the policy
 * served with the page. Two of the tests on embedded files skip themselves when only a placeholder
 * page was built in.
 */
#include "context/assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "context/app_context.h"
#include "context/embedded_assets.h"
#include "crypto/digest.h"
#include "text/base64.h"

namespace vyr_desktop::context {
namespace {

using vyr_core::as_bytes;
using vyr_core::as_chars;

TEST(AssetTable, ExactKeysOnlyAndHtmlCarriesItsHashes) {
  const std::string page = "<!doctype html><p>hi</p>";
  const std::string script = "console.log(1)";
  // The views handed out by the lookup point into these vectors, and the lambda can name the map
  // without a capture because it is static.
  static const std::map<std::string, vyr_core::Bytes> packed = {
      {"/index.html", brotli_compress(as_bytes(page))},
      {"/assets/index-Ab1.js", brotli_compress(as_bytes(script))},
  };
  // Listed in key order, "/assets" before "/index", as the table's binary search needs; the sizes
  // are those of the uncompressed text.
  static const AssetEntry entries[] = {
      {"/assets/index-Ab1.js", "text/javascript; charset=utf-8", script.size()},
      {"/index.html", "text/html; charset=utf-8", page.size()},
  };
  static const std::string_view scripts[] = {"'sha256-abc='"};
  // The page has no hashes of its own, so the single source expected below can only come from the
  // script list.
  static const PageHashes pages[] = {{"/index.html", {}}};
  AssetTable table({entries, scripts, pages},
                   [](std::string_view key) -> std::optional<vyr_core::ByteView> {
                     auto it = packed.find(std::string(key));
                     if (it == packed.end()) return std::nullopt;
                     return vyr_core::ByteView(it->second);
                   });

  auto html = table.get("/index.html");
  ASSERT_TRUE(html);
  EXPECT_EQ(as_chars(html->bytes), page);
  EXPECT_EQ(html->content_type, "text/html; charset=utf-8");
  EXPECT_EQ(html->csp_sources, std::vector<std::string>{"'sha256-abc='"});
  auto js = table.get("/assets/index-Ab1.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(as_chars(js->bytes), script);
  EXPECT_TRUE(js->csp_sources.empty());
  // Near misses in case, leading slash and trailing slash, along with the empty key and the bare
  // root, must not be resolved to a file.
  for (auto key : {"/INDEX.html", "index.html", "/index.html/", "/assets/index-ab1.js", "", "/"})
    EXPECT_FALSE(table.get(key)) << key;
}

TEST(AssetTable, DamagedDataIsAbsent) {
  static const AssetEntry entries[] = {{"/x.js", "text/javascript", 10}};
  static const vyr_core::Bytes junk = {1, 2, 3, 4};
  // The key is in the index and the lookup succeeds, so the empty result has to come from
  // decompression.
  AssetTable table({entries, {}, {}},
                   [](std::string_view) { return std::optional(vyr_core::ByteView(junk)); });
  EXPECT_FALSE(table.get("/x.js"));
}

TEST(EmbeddedAssets, EveryEntryDecompressesToItsSize) {
  auto table = embedded_asset_table();
  const auto& index = table.index();
  // Without this an empty index would pass the loop below unnoticed.
  ASSERT_FALSE(index.entries.empty());
  bool has_page = false;
  for (const auto& e : index.entries) {
    auto a = table.get(e.key);
    ASSERT_TRUE(a) << e.key;
    EXPECT_EQ(a->bytes.size(), e.size) << e.key;
    // The type stored in the index must agree with the one derived from the key's extension.
    EXPECT_EQ(a->content_type, content_type_for(e.key));
    has_page |= e.key == "/index.html";
  }
  EXPECT_TRUE(has_page);
  // Strictly increasing keys mean both sorted and free of duplicates, which is what makes
  // AssetTable's lookup dependable.
  for (std::size_t i = 1; i < index.entries.size(); ++i)
    EXPECT_LT(index.entries[i - 1].key, index.entries[i].key);
  ASSERT_EQ(index.page_hashes.size(), 1u);
  EXPECT_TRUE(index.page_hashes[0].hashes.empty());
}

TEST(EmbeddedAssets, OnePageOneScriptOneStyleSheetAndTheFonts) {
  auto table = embedded_asset_table();
  const auto& entries = table.index().entries;
  if (entries.size() == 1) GTEST_SKIP() << "placeholder page embedded (web-ui not installed)";
  std::size_t js = 0, css = 0, fonts = 0;
  for (const auto& e : entries) {
    std::string_view k = e.key;
    // Each condition adds 0 or 1, so the sums count the matching keys.
    js += k.starts_with("/assets/index-") && k.ends_with(".js");
    css += k.starts_with("/assets/index-") && k.ends_with(".css");
    fonts += k.starts_with("/assets/ibm-plex-") && (k.ends_with(".woff2") || k.ends_with(".woff"));
  }
  // 1 script, 1 style sheet and 56 fonts make 58; the page brings it to 59, leaving no room for an
  // unexpected file.
  EXPECT_EQ(std::tuple(js, css, fonts, entries.size()), std::tuple(1u, 1u, 56u, 59u));
  EXPECT_EQ(table.index().script_hashes.size(), 1u);
  auto page = table.get("/index.html");
  ASSERT_TRUE(page);
  std::string html(as_chars(page->bytes));
  // Inline styles and scripts would need hashes of their own, and the index lists none for the
  // page.
  EXPECT_EQ(html.find("<style"), std::string::npos);
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_EQ(html.find("style="), std::string::npos);
}

TEST(EmbeddedAssets, TheServedPolicyHoldsTheScriptHash) {
  auto table = embedded_asset_table();
  const auto& index = table.index();
  if (index.entries.size() == 1) GTEST_SKIP() << "placeholder page embedded (web-ui not installed)";
  auto script = std::ranges::find_if(
      index.entries, [](const AssetEntry& e) { return std::string_view(e.key).ends_with(".js"); });
  ASSERT_NE(script, index.entries.end());
  auto bytes = table.get(script->key);
  ASSERT_TRUE(bytes);
  // Hashes the uncompressed bytes, because a browser compares the hash in the policy with the
  // script as it is delivered.
  auto digest = vyr_core::crypto::sha256(vyr_core::ByteView(bytes->bytes));
  ASSERT_TRUE(digest);
  const std::string source =
      "'sha256-" + vyr_core::base64_encode(vyr_core::ByteView(*digest)) + "'";
  auto page = table.get("/index.html");
  ASSERT_TRUE(page);
  // Equality, not mere presence: the page carries the hash of this script and nothing more.
  EXPECT_EQ(page->csp_sources, std::vector<std::string>{source});
  auto context = generate_app_context(embedded_asset_table());
  const std::string served = policy_with_script_sources(context.csp, page->csp_sources);
  // Cuts out the script-src directive up to its semicolon. The search has to be confined to it
  // because style-src in the same policy does contain 'unsafe-inline'.
  auto script_src = served.substr(served.find("script-src"));
  script_src = script_src.substr(0, script_src.find(';'));
  EXPECT_NE(script_src.find(source), std::string::npos) << served;
  EXPECT_EQ(script_src.find("'unsafe-inline'"), std::string::npos) << served;
  EXPECT_EQ(script_src.find("'unsafe-eval'"), std::string::npos) << served;
}

}  // namespace
}  // namespace vyr_desktop::context
