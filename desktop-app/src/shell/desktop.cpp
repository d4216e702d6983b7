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
#include "shell/second_launch.h"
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
boost::asio::awaitable<void> quit_on_signals(vc::runtime::CtrlC signals, vyr_shell::Shell* shell) {
  for (;;) {
    co_await signals.wait();
    shell->post([shell] { shell->exit(0); });
  }
}

void quit_on_stop_signals(vc::runtime::Runtime& runtime, vyr_shell::Shell* shell) {
  if (auto signals = vc::runtime::CtrlC::listen(runtime.executor())) {
    runtime.spawn(quit_on_signals(std::move(*signals), shell));
  } else {
    vc::log::logger(kDesktopTarget)
        .warn("stop signals end the process at once: {}", signals.error().message());
  }
}

vc::Result<context::ApplicationContext> obtain_app_context(const DesktopOptions& options) {
  if (options.make_context) return options.make_context();
  return context::generate_app_context_on_large_stack(
      options.assets ? options.assets() : context::AssetTable({}, nullptr));
}

std::filesystem::path shell_module_path(const DesktopOptions& options) {
  if (!options.module_path.empty()) return options.module_path;
  auto exe = current_executable();
  return (exe ? exe->parent_path() : std::filesystem::path(".")) / kShellModuleName;
}

// A second launch on the profile opens no window of its own: the first holder owns the
// folder for as long as it runs. A folder that cannot be had is left to the set-up, which
// fails on it with its cause; the lock is then empty.
vc::Result<vc::DataDirLock> own_desktop_profile(const vc::Result<std::filesystem::path>& data_dir) {
  if (!data_dir || !vc::create_data_dir(*data_dir)) return vc::DataDirLock();
  return vc::DataDirLock::acquire(*data_dir);
}

vyr_shell::ShellConfig desktop_shell_config(const context::ApplicationContext& ctx,
                                            const vc::Result<std::filesystem::path>& data_dir,
                                            const std::vector<std::string>& args) {
  vyr_shell::ShellConfig config = shell_config_from(ctx);
  // The window state is the user's like the rest of the profile: inside it, private.
  if (data_dir) {
    config.state_file = (*data_dir / ".window-state.json").string();
    config.instance_id = desktop_instance_id(ctx.identity.identifier, *data_dir);
  }
  for (const auto& a : args) config.automation = config.automation || a == "--automation";
  return config;
}

// A launch whose folder another process holds: the window holding it comes forward (status
// 0); any other holder is named in a dialog, since a launch from a desktop menu has no
// terminal to read the refusal on, and on standard error (status 1).
int hand_over_to_holder(const std::filesystem::path& module, const vyr_shell::ShellConfig& config,
                        const std::filesystem::path& data_dir, const vc::Error& refusal) {
  const std::string text = refusal.render();
  vyr_shell::Shell* shell = load_shell(module, config);
  if (shell != nullptr && shell->bring_running_forward()) {
    vc::log::logger(kDesktopTarget).info("{}: its window was brought forward", text);
    return 0;
  }
  fmt::print(stderr, "{}\n", text);
  if (shell != nullptr) {
    auto message = folder_in_use_message(text, folder_holder_command(data_dir));
    shell->show_error(std::move(message.headline), std::move(message.details));
  }
  return 1;
}

// What the loop's handlers share; it lives in run_desktop_app's frame while the loop runs.
struct DesktopLoop {
  vyr_shell::Shell& shell;
  vc::runtime::Runtime& runtime;
  const context::ApplicationContext& context;
  CommandDispatcher& dispatcher;
  SyncStackDeps sync_deps;  // handed to the set-up
  PearDeps pear_deps;
  std::shared_ptr<AppState> state;  // from the set-up on
};

// The ready event: the set-up. Its error, as the text that ends the process.
std::optional<std::string> set_up_on_ready(DesktopLoop& loop) {
  auto made = setup_app(SetupInputs{
      .shell = loop.shell,
      .runtime = loop.runtime,
      .icon = loop.context.default_window_icon,
      .sync_deps = std::move(loop.sync_deps),
      .pear_deps = std::move(loop.pear_deps),
      .data_dir = {},
      .dev_sidecar = dev_sidecar_folder(),
      .hand_over =
          [&loop](std::shared_ptr<AppState> s) {
            loop.state = s;
            loop.dispatcher.set_state(std::move(s));
          },
  });
  if (made) return std::nullopt;
  std::string text = fmt::format("Failed to setup app: {}", made.error().render());
  fmt::print(stderr, "{}\n", text);
  return text;
}

// The exit request: the sync stack stops before the loop ends, within a bound.
void stop_sync_on_exit_request(DesktopLoop& loop) {
  if (!loop.state) return;
  // Each task of the stack has its own limit; this one guards against a stop that hangs
  // elsewhere (a lock held by a stuck command), so the exit always goes on.
  auto limit = loop.state->sync_deps.exit_task_limit * 2 + loop.state->pear_deps.stop_limit +
               std::chrono::seconds(2);
  auto stopped =
      loop.runtime.block_on(vc::runtime::timeout(limit, shutdown_sync_on_exit(loop.state)));
  if (!stopped || !*stopped)
    vc::log::logger(kDesktopTarget).warn("the sync stack did not stop in time");
}

PluginContext plugin_context(DesktopLoop& loop, const std::string& window_label) {
  return PluginContext{
      .grants = loop.context.grants,
      .window_label = window_label,
      .version = loop.context.identity.version,
      .close_window =
          [&loop, window_label] {
            if (!on_main_window_close_requested(loop.shell, loop.state.get()))
              loop.shell.destroy(window_label);
          },
  };
}

// The handlers over `loop` and `plugins`, which outlive the loop.
vyr_shell::ShellHandlers desktop_handlers(DesktopLoop& loop, const PluginContext& plugins) {
  vyr_shell::ShellHandlers handlers;
  handlers.on_ready = [&loop] { return set_up_on_ready(loop); };
  handlers.on_close_requested = [&loop] {
    return on_main_window_close_requested(loop.shell, loop.state.get());
  };
  handlers.on_activated = [&loop] { show_main_window(loop.shell); };
  handlers.on_command = [&loop](vyr_shell::CommandCall& call) {
    return loop.dispatcher.invoke_command_dispatch(call);
  };
  handlers.on_plugin = [&loop, &plugins](vyr_shell::CommandCall& call) {
    return handle_plugin_call(loop.shell, plugins, call);
  };
  handlers.on_tray_menu = [&loop](const std::string& id) { on_tray_menu_event(loop.shell, id); };
  handlers.on_tray_icon = [&loop](const vyr_shell::TrayIconEvent& e) {
    on_tray_icon_event(loop.shell, e);
  };
  handlers.on_exit_requested = [&loop] { stop_sync_on_exit_request(loop); };
  return handlers;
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
  auto context = obtain_app_context(options);
  if (!context) {
    fmt::print(stderr, "{}\n", context.error().render());
    return 101;
  }
  const std::filesystem::path module = shell_module_path(options);
  const auto data_dir = vc::desktop_data_dir();
  const vyr_shell::ShellConfig config = desktop_shell_config(*context, data_dir, args);
  auto owner = own_desktop_profile(data_dir);
  if (!owner) return hand_over_to_holder(module, config, *data_dir, owner.error());
  vyr_shell::Shell* shell = load_shell(module, config);
  if (shell == nullptr) return 1;

  vc::runtime::Runtime runtime;
  quit_on_stop_signals(runtime, shell);
  CommandDispatcher dispatcher(
      options.registry ? options.registry : std::make_shared<const CommandRegistry>(),
      runtime.executor(), shell);
  DesktopLoop loop{.shell = *shell,
                   .runtime = runtime,
                   .context = *context,
                   .dispatcher = dispatcher,
                   .sync_deps = std::move(options.sync_deps),
                   .pear_deps = std::move(options.pear_deps),
                   .state = nullptr};
  const PluginContext plugins = plugin_context(loop, config.window_label);
  return shell->run(desktop_handlers(loop, plugins));
}

}  // namespace vyr_desktop
