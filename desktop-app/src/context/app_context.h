#pragma once
// The fixed description of the desktop application that the window shell
// needs before it opens anything: identity, the one window "main", the
// page's content-security policy, the updater's endpoint and key, the
// default window icon, the granted permissions and the embedded assets.
// Data only; built once per process and never changed.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "context/assets.h"
#include "context/grants.h"
#include "errors.h"

namespace vyr_desktop::context {

struct Identity {
  std::string identifier;    // "com.vyr.desktop"
  std::string product_name;  // "Vyr"
  std::string version;       // "0.7.3"
  std::string package_name;  // "vyr-desktop"
  std::string description;
  std::string author;
};

// Record fields keep the keys of the shell's window configuration.
struct WindowConfig {
  std::string label, url, title;
  bool create = true;
  int width = 0, height = 0, minWidth = 0, minHeight = 0;
  bool center = false, resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, shadow = true, visible = true, focus = true, focusable = true;
  bool fullscreen = false, maximized = false, transparent = false;
  bool alwaysOnTop = false, alwaysOnBottom = false, skipTaskbar = false;
  bool contentProtected = false, visibleOnAllWorkspaces = false;
  bool dragDropEnabled = true, zoomHotkeysEnabled = false, useHttpsScheme = false;
  bool incognito = false, browserExtensionsEnabled = false;
};

struct SemVer {
  unsigned major = 0, minor = 0, patch = 0;
};

struct BuildSettings {
  std::string dev_url;        // "http://localhost:1420"
  std::string frontend_dist;  // "../dist"
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // HTTPS only
  std::string pubkey;                  // base64 of a minisign public-key file
};

struct PackageInfo {
  std::string name, description, author, crate_name;
  SemVer version;
};

struct RgbaImage {
  unsigned width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4
};

struct ApplicationContext {
  Identity identity;
  std::vector<WindowConfig> windows;
  std::string csp;      // the release policy
  std::string dev_csp;  // the development server's policy
  BuildSettings build;
  std::vector<std::string> bundle_icons;
  UpdaterSettings updater;
  PackageInfo package;
  std::optional<RgbaImage> default_window_icon;
  PermissionCatalogs catalogs;
  GrantTable grants;
  AssetTable assets;
};

// Builds the whole record; takes ownership of the asset table. Its fixed
// texts are checked by the tests, so a failure here is a build fault.
ApplicationContext generate_app_context(AssetTable assets);

// The same on a thread of its own with an 8 MiB stack, joined before it
// returns. An error only when the thread cannot be started.
vyr_core::Result<ApplicationContext> generate_app_context_on_large_stack(AssetTable assets);

inline constexpr std::size_t kContextStackBytes = 8u << 20;

// Runs `f` on a thread with a stack of kContextStackBytes and waits for it; the error
// "unable to create thread with 8MiB stack" when no such thread can be made.
vyr_core::Result<void> run_on_context_thread(std::function<void()> f);

// The policy of an HTML response: the context's policy with `extra` (the
// script hashes of the page, and any the shell adds) appended to script-src.
std::string policy_with_script_sources(std::string_view policy,
                                       const std::vector<std::string>& extra);

std::optional<SemVer> parse_semver(std::string_view text);

// True in a build configured with VYR_WEB_DEV_SERVER: the window takes its page from the
// development server (`npm run dev` in web-ui) instead of the embedded assets.
extern const bool kPageFromDevServer;

// Where the window's page comes from and the policy it runs under: the embedded assets
// under `csp` (no URL), or the development server at `build.dev_url` under `dev_csp`.
struct PageSource {
  std::string dev_server_url;  // empty: the embedded assets
  std::string policy;
};
PageSource page_source(const ApplicationContext& ctx, bool dev_server);

}  // namespace vyr_desktop::context
