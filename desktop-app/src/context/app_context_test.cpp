/*
 * Pins the fixed contents of the application context and the behaviour of its helpers. Tests that
 * need no files build the context from an empty asset table, while those about the page and its
 * script hashes use the embedded one. Exact lengths and counts serve as tripwires, so a deliberate
 * change to a policy, the key or the grants has to be matched here.
 */
#include "context/app_context.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include "context/embedded_assets.h"
#include "text/base64.h"

namespace vyr_desktop::context {
namespace {

// The lookup is null, which is enough because AssetTable::get checks for that before calling it.
AssetTable empty_table() { return AssetTable({}, nullptr); }

TEST(ApplicationContext, IdentityWindowAndPolicies) {
  auto ctx = generate_app_context(empty_table());
  EXPECT_EQ(ctx.identity.identifier, "com.vyr.desktop");
  EXPECT_EQ(ctx.identity.product_name, "Vyr");
  // 0 * 10000 + 7 * 100 + 3 = 703, which also shows that the version parsed and did not fall back
  // to 0.0.0.
  EXPECT_EQ(ctx.package.version.major * 10000 + ctx.package.version.minor * 100 +
                ctx.package.version.patch,
            703u);
  ASSERT_EQ(ctx.windows.size(), 1u);
  const auto& w = ctx.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(std::tuple(w.width, w.height, w.minWidth, w.minHeight),
            std::tuple(1200, 800, 720, 480));
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.shadow);
  EXPECT_FALSE(w.zoomHotkeysEnabled);
  EXPECT_FALSE(w.incognito);
  // The two lengths differ by 36, the size of the two localhost sources with their leading spaces.
  EXPECT_EQ(ctx.csp.size(), 282u);
  EXPECT_EQ(ctx.dev_csp.size(), 318u);
  EXPECT_EQ(ctx.build.dev_url, "http://localhost:1420");
  EXPECT_EQ(ctx.bundle_icons.size(), 5u);
  ASSERT_TRUE(ctx.default_window_icon);
  EXPECT_EQ(ctx.default_window_icon->rgba.size(), 4096u);
  EXPECT_EQ(ctx.grants.allowed.size(), 126u);
}

TEST(ApplicationContext, UpdaterIsHttpsWithAMinisignKey) {
  auto ctx = generate_app_context(empty_table());
  ASSERT_EQ(ctx.updater.endpoints.size(), 1u);
  EXPECT_TRUE(ctx.updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(ctx.updater.endpoints[0].ends_with("/vyr/latest.json"));
  // 152 base64 characters stand for 114 bytes less one for the padding character, hence the 113
  // below.
  EXPECT_EQ(ctx.updater.pubkey.size(), 152u);
  auto file = vyr_core::base64_decode(ctx.updater.pubkey);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->size(), 113u);
  std::string text(file->begin(), file->end());
  EXPECT_TRUE(text.starts_with("untrusted comment: minisign public key "));
  auto key_line = text.substr(text.find('\n') + 1);
  EXPECT_EQ(key_line.size(), 57u);  // 56 base64 characters and the newline
}

TEST(ApplicationContext, BuildsOnItsOwnThreadWithTheAssets) {
  auto ctx = generate_app_context_on_large_stack(embedded_asset_table());
  ASSERT_TRUE(ctx);
  EXPECT_TRUE(ctx->assets.contains("/index.html"));
}

TEST(Policy, HtmlResponseGetsTheScriptHash) {
  auto ctx = generate_app_context(embedded_asset_table());
  auto page = ctx.assets.get("/index.html");
  ASSERT_TRUE(page);
  auto policy = policy_with_script_sources(ctx.csp, page->csp_sources);
  for (const auto& h : ctx.assets.index().script_hashes) {
    // The hash must directly follow 'self', so this holds for an index with one script hash; a
    // second, different one would sit further along.
    EXPECT_NE(policy.find("script-src 'self' " + std::string(h)), std::string::npos);
    EXPECT_TRUE(h.starts_with("'sha256-") && h.ends_with("='"));
  }
  EXPECT_EQ(policy_with_script_sources(ctx.csp, {}), ctx.csp);
}

TEST(PageSource, TheDevelopmentServerAndItsPolicyOnlyInADevelopmentBuild) {
  auto ctx = generate_app_context(empty_table());
  struct Case {
    bool dev_server;
    std::string url, policy;
  };
  for (const auto& c :
       {Case{false, "", ctx.csp}, Case{true, "http://localhost:1420", ctx.dev_csp}}) {
    auto source = page_source(ctx, c.dev_server);
    EXPECT_EQ(source.dev_server_url, c.url) << c.dev_server;
    EXPECT_EQ(source.policy, c.policy) << c.dev_server;
  }
  // The development policy opens loopback only, and only for connections.
  EXPECT_EQ(ctx.csp.find("localhost:"), std::string::npos);
  // Adding the two sources to the end of connect-src must reproduce the development policy
  // exactly, which proves that the policies differ nowhere else.
  std::string widened = ctx.csp;
  widened.insert(widened.find("; font-src"), " ws://localhost:* http://localhost:*");
  EXPECT_EQ(ctx.dev_csp, widened);
  // The CMake option reaches the code, and is off unless configured.
  EXPECT_EQ(kPageFromDevServer, VYR_EXPECT_DEV_SERVER != 0);
}

TEST(SemVer, Parses) {
  EXPECT_TRUE(parse_semver("0.7.3"));
  // Covers empty text, too few parts, a fourth part, a part that is not a number and trailing
  // text.
  for (auto bad : {"", "1", "1.2", "1.2.3.4", "1.x.3", "1.2.3-"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

}  // namespace
}  // namespace vyr_desktop::context
