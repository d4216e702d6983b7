/*
 * Assembles the record that describes the application and holds the helpers that act on it.
 * generate_app_context joins fixed texts, a drawn icon, the parsed version and the resolved grants
 * with the asset table handed in; generate_app_context_on_large_stack does the same through
 * run_on_context_thread, which blocks until the work is done. Once the record exists, page_source
 * picks the page's address and policy from it, and policy_with_script_sources widens such a policy
 * for one HTML response.
 */
#include "context/app_context.h"

#include <pthread.h>

#include <charconv>
#include <functional>
#include <memory>

namespace vyr_desktop::context {
namespace {

// policy_with_script_sources searches for the exact text "script-src 'self'", so that directive
// must keep this spelling or page hashes are no longer added.
constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "asset: http://asset.localhost blob: data:; media-src 'self' blob: data:; connect-src 'self' "
    "ipc: http://ipc.localhost; font-src 'self' data:; object-src 'none'; base-uri 'none'; "
    "frame-src 'none'";

// Same as kPolicy except for the two localhost sources at the end of connect-src; a change to one
// policy belongs in the other too.
constexpr std::string_view kDevPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "asset: http://asset.localhost blob: data:; media-src 'self' blob: data:; connect-src 'self' "
    "ipc: http://ipc.localhost ws://localhost:* http://localhost:*; font-src 'self' data:; "
    "object-src 'none'; base-uri 'none'; frame-src 'none'";

// Our own release-signing public key (minisign format, base64). Only the
// public half is in the source; releases are signed outside this tree.
constexpr std::string_view kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRkVCMzYyRjE4OUYzMkY5RApSV1NkTC9PSjhXS3ov"
    "a29EN00yNFovZHZlblNkc2hRNzZjR0s5eTFuYlZPSnpHTldqNkwwMVZJSQo=";

constexpr std::string_view kUpdateEndpoint = "https://updates.vyr.invalid/vyr/latest.json";

WindowConfig main_window() {
  WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Vyr";
  w.width = 1200;
  w.height = 800;
  w.minWidth = 720;
  w.minHeight = 480;
  w.decorations = false;
  return w;
}

// A 32 x 32 rounded square in the default accent with a lighter inner mark.
RgbaImage window_icon() {
  // Filled with zeros, so pixels the loop skips stay fully transparent.
  RgbaImage img{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0)};
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // dx and dy are the distances into a 6-pixel corner zone and are 0 along the straight edges.
      // Pixel (0,0) gives 36 + 36 = 72 and is left out; (2,2) gives 16 + 16 = 32 and is painted.
      int dx = std::max({0, 6 - x, x - 25}), dy = std::max({0, 6 - y, y - 25});
      if (dx * dx + dy * dy > 36) continue;
      // Two horizontal bars and one vertical bar at the left, each two pixels thick, form the
      // mark.
      bool mark = (x >= 10 && x <= 21 && (y == 10 || y == 11 || y == 20 || y == 21)) ||
                  ((x == 10 || x == 11) && y >= 10 && y <= 21);
      auto* p = &img.rgba[(y * 32 + x) * 4];
      p[0] = mark ? 0xed : 0x7c;
      p[1] = mark ? 0xe9 : 0x3a;
      p[2] = mark ? 0xfe : 0xed;
      p[3] = 0xff;
    }
  }
  return img;
}

void* run_job(void* arg) {
  (*static_cast<std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

const bool kPageFromDevServer = VYR_WEB_DEV_SERVER != 0;

// Accepts exactly three dot-separated unsigned numbers. A sign, a space, an empty part or a number
// too large for unsigned makes from_chars fail, and the result is then empty.
std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  unsigned* parts[] = {&v.major, &v.minor, &v.patch};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    auto [next, ec] = std::from_chars(p, end, *parts[i]);
    if (ec != std::errc() || next == p) return std::nullopt;
    p = next;
    if (i < 2) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
  }
  if (p != end) return std::nullopt;
  return v;
}

ApplicationContext generate_app_context(AssetTable assets) {
  Identity identity{"com.vyr.desktop",   "Vyr", "0.7.3", "vyr-desktop", "Desktop client for Vyr",
                    "The Vyr developers"};
  auto version = parse_semver(identity.version);
  auto catalogs = permission_catalogs();
  auto grants = resolve_grant_table(catalogs);
  // Copies the identity strings, so it has to come before identity is moved into the result. An
  // unparsable version would show up as 0.0.0.
  PackageInfo package{identity.product_name, identity.description, identity.author,
                      identity.package_name, version.value_or(SemVer{})};
  return ApplicationContext{
      .identity = std::move(identity),
      .windows = {main_window()},
      .csp = std::string(kPolicy),
      .dev_csp = std::string(kDevPolicy),
      .build = {"http://localhost:1420", "../dist"},
      .bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                       "icons/icon.icns", "icons/icon.ico"},
      .updater = {{std::string(kUpdateEndpoint)}, std::string(kUpdaterPubkey)},
      .package = std::move(package),
      .default_window_icon = window_icon(),
      .catalogs = std::move(catalogs),
      .grants = std::move(grants),
      .assets = std::move(assets),
  };
}

vyr_core::Result<void> run_on_context_thread(std::function<void()> f) {
  auto fail = [] {
    return std::unexpected(vyr_core::Error("unable to create thread with 8MiB stack"));
  };
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return fail();
  pthread_t thread;
  // The thread is created only if the stack size was accepted, so f never runs on a default-sized
  // stack.
  bool made = pthread_attr_setstacksize(&attr, kContextStackBytes) == 0 &&
              pthread_create(&thread, &attr, run_job, &f) == 0;
  pthread_attr_destroy(&attr);
  if (!made) return fail();
  // The new thread holds a pointer to the parameter f, so this function must not return before the
  // thread has ended.
  pthread_join(thread, nullptr);
  return {};
}

vyr_core::Result<ApplicationContext> generate_app_context_on_large_stack(AssetTable assets) {
  std::optional<ApplicationContext> result;
  auto ran =
      run_on_context_thread([&] { result.emplace(generate_app_context(std::move(assets))); });
  if (!ran) return std::unexpected(std::move(ran.error()));
  // A successful run means the job was joined, so result is filled and can be read without a lock.
  return std::move(*result);
}

PageSource page_source(const ApplicationContext& ctx, bool dev_server) {
  if (dev_server) return {ctx.build.dev_url, ctx.dev_csp};
  return {{}, ctx.csp};
}

std::string policy_with_script_sources(std::string_view policy,
                                       const std::vector<std::string>& extra) {
  constexpr std::string_view kScript = "script-src 'self'";
  std::string out(policy);
  // With the extra source 'sha256-abc=' the directive becomes "script-src 'self' 'sha256-abc='"
  // and the rest of the policy is untouched. A policy without the searched text is returned as it
  // came.
  auto at = out.find(kScript);
  if (at == std::string::npos) return out;
  std::string add;
  for (const auto& source : extra) add += " " + source;
  out.insert(at + kScript.size(), add);
  return out;
}

}  // namespace vyr_desktop::context
