#pragma once
// Test doubles of the desktop shell: a fake shell that records what the application does to
// the window, the tray and the page, and a test application built by the real set-up on a
// temporary data directory, through which tests call commands by name.
//
//   TestApp app;                                  // set-up with sync off
//   auto r = app.call("get_chat", R"({"chatId":"c"})");
//   EXPECT_FALSE(r.ok); EXPECT_EQ(r.text, "...");
//   app.shell().emits();                          // every emit, in order
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "log.h"
#include "runtime/runtime.h"
#include "shell/dispatcher.h"
#include "shell/shell.h"
#include "temp_dir.h"

namespace vyr_desktop::testing {

struct Emitted {
  std::string event;
  std::string payload;
  friend bool operator==(const Emitted&, const Emitted&) = default;
};

struct ClipboardImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  friend bool operator==(const ClipboardImage&, const ClipboardImage&) = default;
};

// A shell with one window "main" and no loop. Window operations change its flags and are
// logged by name ("show", "unminimize", ...); emits and tray registrations are recorded.
class FakeShell : public vyr_shell::Shell {
 public:
  struct Window {
    bool exists = true;
    bool visible = true;
    bool focused = true;
    bool minimized = false;
    bool maximized = false;
  };

  int run(vyr_shell::ShellHandlers handlers) override;
  void post(std::function<void()> f) override { f(); }
  void exit(int code) override;
  void request_restart() override {}
  bool has_window(std::string_view label) override;
  bool show(std::string_view label) override;
  bool hide(std::string_view label) override;
  bool minimize(std::string_view label) override;
  bool unminimize(std::string_view label) override;
  bool set_focus(std::string_view label) override;
  bool destroy(std::string_view label) override;
  std::optional<bool> is_visible(std::string_view label) override;
  std::optional<bool> is_focused(std::string_view label) override;
  std::optional<bool> is_maximized(std::string_view label) override;
  bool toggle_maximize(std::string_view label) override;
  // Logged as "begin_move_drag" and "begin_resize_drag <edge number>".
  bool begin_move_drag(std::string_view label) override;
  bool begin_resize_drag(std::string_view label, vyr_shell::ResizeEdge edge) override;
  bool emit(std::string event, std::string payload_json) override;
  bool bring_running_forward() override { return false; }
  void show_error(std::string, std::string) override {}
  std::optional<std::string> create_tray(const vyr_shell::TrayDescription& description) override;
  bool has_tray() override;
  std::optional<std::string> app_data_folder() override { return folder; }
  std::optional<std::string> resource_folder() override { return folder; }
  std::optional<std::string> notify(std::string, std::string) override {
    return "notifications are not available";
  }
  // Logged as "choose_file open|save <title>", then " [folder]" for a folder dialog and
  // " [filters <name>:<ext>,<ext>|...]" when it has types; answers `chosen_files` when set,
  // else `chosen_file`.
  std::optional<std::vector<std::string>> choose_files(
      const vyr_shell::FileDialog& dialog) override;
  // Logged as "open_external <url>".
  std::optional<std::string> open_external(std::string url) override;
  std::optional<std::string> clipboard_write_text(std::string text) override;
  std::expected<std::string, std::string> clipboard_read_text() override;
  std::optional<std::string> clipboard_write_image(std::uint32_t width, std::uint32_t height,
                                                   std::vector<std::uint8_t> rgba) override;

  // Recorded state; guarded by `mutex` (emits arrive from runtime threads).
  std::vector<Emitted> emits() const;
  // Waits until `count` emits arrived or `limit` passed; the emits then.
  std::vector<Emitted> wait_emits(std::size_t count, std::chrono::milliseconds limit) const;
  std::vector<std::string> ops() const;
  std::optional<vyr_shell::TrayDescription> tray() const;
  std::optional<int> exit_code() const;
  // What the clipboard holds: the last text and the last image written.
  std::optional<std::string> clipboard_text() const;
  std::optional<ClipboardImage> clipboard_image() const;
  // Set: every clipboard operation fails with this text.
  void fail_clipboard(std::optional<std::string> text);

  Window window;
  std::optional<std::string> chosen_file;
  std::vector<std::string> chosen_files;
  bool tray_available = true;
  std::string folder = "/nonexistent-resources";

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Emitted> emits_;
  std::vector<std::string> ops_;
  std::optional<vyr_shell::TrayDescription> tray_;
  std::optional<int> exit_code_;
  std::optional<std::string> clipboard_text_;
  std::optional<ClipboardImage> clipboard_image_;
  std::optional<std::string> clipboard_failure_;
};

// A copy of a value behind one of the state's async locks, read from outside the runtime.
template <class T>
T read_locked(vyr_core::runtime::Runtime& runtime, const Shared<T>& lock) {
  struct Read {
    static boost::asio::awaitable<T> run(Shared<T> l) {
      auto g = co_await l->read();
      co_return *g;
    }
  };
  return *runtime.block_on(Read::run(lock));
}

struct CallResult {
  bool ok = false;
  std::string text;  // JSON on success, the rejection text otherwise
};

struct TestAppOptions {
  // Written into the data directory before set-up.
  std::optional<std::string> prefs_json;
  std::optional<std::string> settings_json;
  // Fills the data directory before set-up.
  std::function<void(const std::filesystem::path&)> prepare;
  SyncStackDeps sync_deps;
  PearDeps pear_deps;
  bool tray_available = true;
  // Bodies to register over the application's own.
  std::function<void(CommandRegistry&)> register_bodies;
};

class TestApp {
 public:
  explicit TestApp(TestAppOptions options = {});
  ~TestApp();

  // Calls a command as the page would and waits for its answer (at most 60 s). An unknown
  // name gets the shell's not-found text.
  CallResult call(std::string_view name, std::string_view args_json = "{}");
  CallResult call_bytes(std::string_view name);

  FakeShell& shell() { return shell_; }
  const std::shared_ptr<AppState>& state() { return state_; }
  vyr_core::runtime::Runtime& runtime() { return *runtime_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const vyr_core::log::Capture& logs() const { return logs_; }

 private:
  CallResult dispatch(vyr_shell::CommandCall call);

  vyr_core::log::Capture logs_;
  vyr_core::testing::TempDir temp_;
  std::filesystem::path data_dir_;
  FakeShell shell_;
  std::unique_ptr<vyr_core::runtime::Runtime> runtime_;
  std::shared_ptr<CommandRegistry> registry_;
  std::unique_ptr<CommandDispatcher> dispatcher_;
  std::shared_ptr<AppState> state_;
};

}  // namespace vyr_desktop::testing
