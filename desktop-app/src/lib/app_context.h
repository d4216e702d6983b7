#pragma once
// The generated application context as far as the shell needs it now: the identifier, the
// window "main", the page's Content-Security-Policy, the default window icon, the version
// and the grant table. The page's assets are compiled into the shell module as a resource
// bundle.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/grants.h"
#include "errors.h"

namespace vyr_desktop {

namespace vc = vyr_core;

inline constexpr std::string_view kPageCsp =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "asset: http://asset.localhost blob: data:; media-src 'self' blob: data:; connect-src 'self' "
    "ipc: http://ipc.localhost; font-src 'self' data:; object-src 'none'; base-uri 'none'; "
    "frame-src 'none'";

struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4
};

struct WindowConfig {
  std::string label = "main";
  std::string title = "Vyr";
  int width = 1200;
  int height = 800;
};

struct ApplicationContext {
  std::string identifier = "com.vyr.desktop";
  std::string product_name = "Vyr";
  std::string version = "0.7.3";
  std::vector<WindowConfig> windows;
  std::string csp;
  std::optional<WindowIcon> default_window_icon;
  // What the page may call of the shell's own operations.
  context::GrantTable grants;
};

ApplicationContext generate_app_context();

// Runs `make` on a thread of its own with an 8 MiB stack and waits for its result. A
// thread that cannot be made is the error "unable to create thread with 8MiB stack".
vc::Result<ApplicationContext> build_context_on_big_stack(
    std::function<vc::Result<ApplicationContext>()> make);

// The stack size of the calling thread, for the check above; none when it cannot be read.
std::optional<std::size_t> current_thread_stack_size();

}  // namespace vyr_desktop
