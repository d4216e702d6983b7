/*
 * Lets tests run the application's commands with no display and then look at what reached the
 * shell. TestApp writes settings into a temporary data directory, builds the runtime, registry and
 * dispatcher, and passes them with its FakeShell through setup_app. A call then goes to the
 * dispatcher, and a promise carries the reply back to the waiting test thread. FakeShell meanwhile
 * appends operations and emits to lists behind one mutex, and its accessors return copies, so a
 * test can compare them while runtime threads keep adding.
 */
#include "harness.h"

#include <future>

#include <gtest/gtest.h>

#include "commands/commands.h"
#include "shell/setup.h"
#include "sync/sync_stack.h"

namespace vyr_desktop::testing {

// Returns at once and drops the handlers, so no ready, close or command callback ever arrives
// through this shell.
int FakeShell::run(vyr_shell::ShellHandlers) { return 0; }

void FakeShell::exit(int code) {
  std::lock_guard lock(mutex_);
  ops_.push_back("exit");
  exit_code_ = code;
}

// After destroy clears `exists`, "main" counts as missing too, and later window operations return
// false or nullopt.
bool FakeShell::has_window(std::string_view label) { return label == "main" && window.exists; }

// An operation on a missing window returns before the log line, so ops() lists only those that
// took effect. `body` may hold several statements split by semicolons, or none, as for
// begin_move_drag.
#define VYR_FAKE_OP(name, body)                  \
  bool FakeShell::name(std::string_view label) { \
    if (!has_window(label)) return false;        \
    std::lock_guard lock(mutex_);                \
    ops_.push_back(#name);                       \
    body;                                        \
    return true;                                 \
  }
// hide and minimize also drop focus, but show and unminimize do not give it back: only set_focus
// does.
VYR_FAKE_OP(show, window.visible = true)
VYR_FAKE_OP(hide, window.visible = false; window.focused = false)
VYR_FAKE_OP(minimize, window.minimized = true; window.focused = false)
VYR_FAKE_OP(unminimize, window.minimized = false)
VYR_FAKE_OP(set_focus, window.focused = true)
VYR_FAKE_OP(destroy, window.exists = false)
VYR_FAKE_OP(toggle_maximize, window.maximized = !window.maximized)
VYR_FAKE_OP(begin_move_drag, )
#undef VYR_FAKE_OP

std::optional<bool> FakeShell::is_visible(std::string_view label) {
  // nullopt means there is no such window, which a caller can tell from a hidden one.
  if (!has_window(label)) return std::nullopt;
  return window.visible;
}

std::optional<bool> FakeShell::is_maximized(std::string_view label) {
  if (!has_window(label)) return std::nullopt;
  return window.maximized;
}

bool FakeShell::begin_resize_drag(std::string_view label, vyr_shell::ResizeEdge edge) {
  if (!has_window(label)) return false;
  std::lock_guard lock(mutex_);
  ops_.push_back("begin_resize_drag " + std::to_string(static_cast<int>(edge)));
  return true;
}

std::optional<std::vector<std::string>> FakeShell::choose_files(const vyr_shell::FileDialog& d) {
  std::lock_guard lock(mutex_);
  // An open dialog "Attach" with two types is logged as "choose_file open Attach [filters
  // Images:png,jpg|All files:*]". `multiple` is not logged.
  std::string op = std::string("choose_file ") + (d.save ? "save " : "open ") + d.title;
  if (d.directory) op += " [folder]";
  if (!d.filters.empty()) {
    op += " [filters ";
    for (std::size_t i = 0; i < d.filters.size(); ++i) {
      if (i > 0) op += '|';
      op += d.filters[i].name + ':';
      for (std::size_t j = 0; j < d.filters[i].extensions.size(); ++j)
        op += (j > 0 ? "," : "") + d.filters[i].extensions[j];
    }
    op += ']';
  }
  ops_.push_back(std::move(op));
  // With neither field set the answer is nullopt, as for a cancelled dialog.
  if (!chosen_files.empty()) return chosen_files;
  if (chosen_file) return std::vector<std::string>{*chosen_file};
  return std::nullopt;
}

std::optional<std::string> FakeShell::open_external(std::string url) {
  std::lock_guard lock(mutex_);
  ops_.push_back("open_external " + url);
  // nullopt is success here: a returned string would be an error text. The URL is only logged.
  return std::nullopt;
}

std::optional<bool> FakeShell::is_focused(std::string_view label) {
  if (!has_window(label)) return std::nullopt;
  return window.focused;
}

bool FakeShell::emit(std::string event, std::string payload_json) {
  std::lock_guard lock(mutex_);
  emits_.push_back({std::move(event), std::move(payload_json)});
  changed_.notify_all();
  return true;
}

std::optional<std::string> FakeShell::create_tray(const vyr_shell::TrayDescription& description) {
  std::lock_guard lock(mutex_);
  // The refusal leaves `tray_` unset, so has_tray() stays false.
  if (!tray_available) return "no StatusNotifierWatcher on the session bus";
  tray_ = description;
  return std::nullopt;
}

bool FakeShell::has_tray() {
  std::lock_guard lock(mutex_);
  return tray_.has_value();
}

std::vector<Emitted> FakeShell::emits() const {
  std::lock_guard lock(mutex_);
  return emits_;
}

std::vector<Emitted> FakeShell::wait_emits(std::size_t count,
                                           std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // `count` is the total since construction, not new arrivals, so it returns at once if that many
  // are already there. After a timeout the result may be shorter than `count`, so callers must
  // check its size.
  changed_.wait_for(lock, limit, [&] { return emits_.size() >= count; });
  return emits_;
}

std::vector<std::string> FakeShell::ops() const {
  std::lock_guard lock(mutex_);
  return ops_;
}

std::optional<vyr_shell::TrayDescription> FakeShell::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

std::optional<int> FakeShell::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

std::optional<std::string> FakeShell::clipboard_write_text(std::string text) {
  std::lock_guard lock(mutex_);
  // A set failure wins before anything is stored, so the earlier content survives it.
  if (clipboard_failure_) return clipboard_failure_;
  clipboard_text_ = std::move(text);
  return std::nullopt;
}

std::expected<std::string, std::string> FakeShell::clipboard_read_text() {
  std::lock_guard lock(mutex_);
  if (clipboard_failure_) return std::unexpected(*clipboard_failure_);
  // A clipboard never written reads as "", while clipboard_text() still tells that case apart with
  // nullopt.
  return clipboard_text_.value_or("");
}

std::optional<std::string> FakeShell::clipboard_write_image(std::uint32_t width,
                                                            std::uint32_t height,
                                                            std::vector<std::uint8_t> rgba) {
  std::lock_guard lock(mutex_);
  if (clipboard_failure_) return clipboard_failure_;
  // Checked before the move, so a rejected image leaves the last good one in place.
  if (auto bad = vyr_shell::check_rgba_image(width, height, rgba.size())) return bad;
  clipboard_image_ = ClipboardImage{width, height, std::move(rgba)};
  return std::nullopt;
}

std::optional<std::string> FakeShell::clipboard_text() const {
  std::lock_guard lock(mutex_);
  return clipboard_text_;
}

std::optional<ClipboardImage> FakeShell::clipboard_image() const {
  std::lock_guard lock(mutex_);
  return clipboard_image_;
}

void FakeShell::fail_clipboard(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  // Passing nullopt makes the clipboard work again.
  clipboard_failure_ = std::move(text);
}

TestApp::TestApp(TestAppOptions options)
    : data_dir_(temp_ / "data"),
      runtime_(std::make_unique<vyr_core::runtime::Runtime>(
          vyr_core::runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2})),
      registry_(make_command_registry()) {
  shell_.tray_available = options.tray_available;
  shell_.folder = temp_.path().string();
  std::filesystem::create_directories(data_dir_);
  if (options.prefs_json)
    vyr_core::testing::write_text(data_dir_ / "desktop_prefs.json", *options.prefs_json);
  // Tests never listen on the real port: port 0 on loopback unless a test says otherwise.
  vyr_core::testing::write_text(
      data_dir_ / "settings.json",
      options.settings_json.value_or(R"({"port":0,"deviceName":"Test"})"));
  // Only the wildcard address is replaced; a test that names another host keeps it.
  if (options.sync_deps.bind_host == "0.0.0.0") options.sync_deps.bind_host = "127.0.0.1";
  // Runs after both files are written, so it may overwrite them, and before set-up.
  if (options.prepare) options.prepare(data_dir_);
  if (options.register_bodies) options.register_bodies(*registry_);
  // Must exist before setup_app, whose `hand_over` callback gives the state to it.
  dispatcher_ = std::make_unique<CommandDispatcher>(registry_, runtime_->executor(), &shell_);
  auto ctx = context::generate_app_context(context::AssetTable({}, nullptr));
  auto made = setup_app(SetupInputs{
      .shell = shell_,
      .runtime = *runtime_,
      .icon = ctx.default_window_icon,
      .sync_deps = std::move(options.sync_deps),
      .pear_deps = std::move(options.pear_deps),
      .data_dir = [dir = data_dir_]() -> vyr_core::Result<std::filesystem::path> { return dir; },
      .dev_sidecar = std::nullopt,
      .hand_over = [this](std::shared_ptr<AppState> s) { dispatcher_->set_state(std::move(s)); },
  });
  // ADD_FAILURE does not stop the test: `state_` stays null, so state() must be checked before
  // use, and the destructor skips the shutdown.
  if (!made) {
    ADD_FAILURE() << "set-up failed: " << made.error().render();
    return;
  }
  state_ = *made;
}

TestApp::~TestApp() {
  if (state_) {
    // The shutdown is a coroutine and needs the runtime alive, so it comes first. The dispatcher,
    // built on the runtime's executor, goes next and the runtime last.
    auto stopped = runtime_->block_on(shutdown_sync_on_exit(state_));
    (void)stopped;
  }
  dispatcher_.reset();
  runtime_.reset();
}

CallResult TestApp::dispatch(vyr_shell::CommandCall call) {
  // Shared with the reply, so an answer that comes after the timeout still finds a live promise. A
  // second reply would make set_value throw.
  auto answer = std::make_shared<std::promise<CallResult>>();
  auto future = answer->get_future();
  call.reply = [answer](bool ok, std::string text) {
    answer->set_value(CallResult{ok, std::move(text)});
  };
  // Copied so that the not-found text does not depend on what the dispatcher leaves in `call`.
  std::string name = call.name;
  if (!dispatcher_->invoke_command_dispatch(call))
    return {false, vyr_shell::command_not_found(name)};
  // Only a guard against a hang: a PIN's key derivation under the sanitizers on a busy
  // two-core machine can take several seconds.
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    return {false, "no answer within 60 s"};
  }
  return future.get();
}

CallResult TestApp::call(std::string_view name, std::string_view args_json) {
  // The empty reply is a placeholder that dispatch fills in.
  return dispatch(vyr_shell::CommandCall{std::string(name), std::string(args_json), false, {}});
}

CallResult TestApp::call_bytes(std::string_view name) {
  return dispatch(vyr_shell::CommandCall{std::string(name), "", true, {}});
}

}  // namespace vyr_desktop::testing
