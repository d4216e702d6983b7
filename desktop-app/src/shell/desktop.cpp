#include "shell/desktop.h"

#include <dlfcn.h>

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "log.h"
#include "profile/data_dir.h"
#include "profile/data_dir_lock.h"
#include "runtime/runtime.h"
#include "runtime/shutdown.h"
#include "runtime/time.h"
#include "shell/plugin_calls.h"
#include "shell/setup.h"
#include "shell/window_rules.h"
#include "sync/sidecar.h"
#include "sync/sync_stack.h"

namespace vyr_desktop {
namespace {

constexpr std::string_view kDesktopTarget = "vyr_desktop_lib";

// The module stays loaded for the life of the process: the shell's objects and callbacks
// come from it.
vyr_shell::Shell* load_shell(const std::filesystem::path& module,
                             const vyr_shell::ShellConfig& config) {
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    fmt::print(stderr, "cannot load the window shell {}: {}\n", module.string(), dlerror());
    return nullptr;
  }
  auto entry = reinterpret_cast<vyr_shell::ShellEntry>(dlsym(handle, vyr_shell::kShellEntryName));
  if (entry == nullptr) {
    fmt::print(stderr, "the window shell {} has no entry {}\n", module.string(),
               vyr_shell::kShellEntryName);
    return nullptr;
  }
  vyr_shell::Shell* shell = entry(&config);
  if (shell == nullptr)
    fmt::print(stderr, "the window shell {} could not start\n", module.string());
  return shell;
}

// Ctrl+C, SIGTERM and SIGHUP end the loop the way the tray's Quit does: the exit request
// stops the sync stack and the window state is saved. Later ones meet the same guarded exit.
boost::asio::awaitable<void> quit_on_stop_signals(vc::runtime::CtrlC signals,
                                                  vyr_shell::Shell* shell) {
  for (;;) {
    co_await signals.wait();
    shell->post([shell] { shell->exit(0); });
  }
}

}  // namespace

vyr_shell::AssetLookup page_asset_lookup(const context::ApplicationContext& ctx) {
  return [&ctx](std::string_view path) -> std::optional<vyr_shell::ShellAsset> {
    auto asset = ctx.assets.get(path);
    if (!asset) return std::nullopt;
    std::string csp = asset->content_type.starts_with("text/html")
                          ? context::policy_with_script_sources(ctx.csp, asset->csp_sources)
                          : ctx.csp;
    return vyr_shell::ShellAsset{.bytes = std::move(asset->bytes),
                                 .content_type = std::move(asset->content_type),
                                 .csp = std::move(csp)};
  };
}

vyr_shell::ShellConfig shell_config_from(const context::ApplicationContext& ctx, bool dev_server) {
  vyr_shell::ShellConfig config;
  config.identifier = ctx.identity.identifier;
  // The context has exactly one window; an empty list would be a build fault.
  const context::WindowConfig& w = ctx.windows.front();
  config.window_label = w.label;
  config.window_title = w.title;
  config.width = w.width;
  config.height = w.height;
  config.min_width = w.minWidth;
  config.min_height = w.minHeight;
  config.decorations = w.decorations;
  if (ctx.default_window_icon) {
    config.icon_width = ctx.default_window_icon->width;
    config.icon_height = ctx.default_window_icon->height;
    config.icon_rgba = ctx.default_window_icon->rgba;
  }
  auto source = context::page_source(ctx, dev_server);
  config.csp = std::move(source.policy);
  config.dev_server_url = std::move(source.dev_server_url);
  if (config.dev_server_url.empty()) config.assets = page_asset_lookup(ctx);
  config.start_path = "/" + w.url;
  return config;
}

int run_desktop_app(const std::vector<std::string>& args, DesktopOptions options) {
  vc::log::init_from_env();
  auto context = options.make_context
                     ? options.make_context()
                     : context::generate_app_context_on_large_stack(
                           options.assets ? options.assets() : context::AssetTable({}, nullptr));
  if (!context) {
    fmt::print(stderr, "{}\n", context.error().render());
    return 101;
  }
  std::filesystem::path module = options.module_path;
  if (module.empty()) {
    auto exe = current_executable();
    module = (exe ? exe->parent_path() : std::filesystem::path(".")) / kShellModuleName;
  }
  auto data_dir = vc::desktop_data_dir();
  // A second window on the profile is refused before it shows anything: the first one
  // owns the folder for as long as it runs.
  vc::DataDirLock owner;
  if (data_dir && vc::create_data_dir(*data_dir)) {
    auto lock = vc::DataDirLock::acquire(*data_dir);
    if (!lock) {
      fmt::print(stderr, "{}\n", lock.error().render());
      return 1;
    }
    owner = std::move(*lock);
  }
  vyr_shell::ShellConfig config = shell_config_from(*context);
  // The window state is the user's like the rest of the profile: inside it, private.
  if (data_dir) config.state_file = (*data_dir / ".window-state.json").string();
  for (const auto& a : args) config.automation = config.automation || a == "--automation";

  vyr_shell::Shell* shell = load_shell(module, config);
  if (shell == nullptr) return 1;

  vc::runtime::Runtime runtime;
  if (auto signals = vc::runtime::CtrlC::listen(runtime.executor())) {
    runtime.spawn(quit_on_stop_signals(std::move(*signals), shell));
  } else {
    vc::log::logger(kDesktopTarget)
        .warn("stop signals end the process at once: {}", signals.error().message());
  }
  auto registry = options.registry ? options.registry : std::make_shared<const CommandRegistry>();
  CommandDispatcher dispatcher(registry, runtime.executor(), shell);
  std::shared_ptr<AppState> state;

  vyr_shell::ShellHandlers handlers;
  handlers.on_ready = [&]() -> std::optional<std::string> {
    auto made = setup_app(SetupInputs{
        .shell = *shell,
        .runtime = runtime,
        .icon = context->default_window_icon,
        .sync_deps = std::move(options.sync_deps),
        .pear_deps = std::move(options.pear_deps),
        .data_dir = {},
        .dev_sidecar = dev_sidecar_folder(),
        .hand_over =
            [&](std::shared_ptr<AppState> s) {
              state = s;
              dispatcher.set_state(std::move(s));
            },
    });
    if (made) return std::nullopt;
    std::string text = fmt::format("Failed to setup app: {}", made.error().render());
    fmt::print(stderr, "{}\n", text);
    return text;
  };
  handlers.on_close_requested = [&] { return on_main_window_close_requested(*shell, state.get()); };
  handlers.on_command = [&](vyr_shell::CommandCall& call) {
    return dispatcher.invoke_command_dispatch(call);
  };
  PluginContext plugins{
      .grants = context->grants,
      .window_label = config.window_label,
      .version = context->identity.version,
      .close_window =
          [&] {
            if (!on_main_window_close_requested(*shell, state.get()))
              shell->destroy(config.window_label);
          },
  };
  handlers.on_plugin = [&](vyr_shell::CommandCall& call) {
    return handle_plugin_call(*shell, plugins, call);
  };
  handlers.on_tray_menu = [&](const std::string& id) { on_tray_menu_event(*shell, id); };
  handlers.on_tray_icon = [&](const vyr_shell::TrayIconEvent& e) { on_tray_icon_event(*shell, e); };
  handlers.on_exit_requested = [&] {
    if (!state) return;
    // Each task of the stack has its own limit; this one guards against a stop that hangs
    // elsewhere (a lock held by a stuck command), so the exit always goes on.
    auto limit = state->sync_deps.exit_task_limit * 2 + state->pear_deps.stop_limit +
                 std::chrono::seconds(2);
    auto stopped = runtime.block_on(vc::runtime::timeout(limit, shutdown_sync_on_exit(state)));
    if (!stopped || !*stopped)
      vc::log::logger(kDesktopTarget).warn("the sync stack did not stop in time");
  };
  return shell->run(std::move(handlers));
}

}  // namespace vyr_desktop
