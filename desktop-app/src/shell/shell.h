#pragma once
// The window shell as the desktop application sees it: the event loop, posting to the main
// thread, the window "main", events to the page, the page's command calls, the tray and the
// thin operations behind the page's plug-in calls.
//
// The toolkit lives in a module of its own (shell_gtk_linux.cpp), loaded only in desktop
// mode, so that the executable and its headless modes never link or load the toolkit. The
// module sees strings and callbacks only: JSON crosses as text.
//
// Threads: `run` owns the calling (main) thread until the loop ends; every handler is
// called on that thread. `post`, `emit` and a command's reply may be called from any
// thread; the shell moves them to the main thread.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vyr_shell {

// The answer to one command call: ok with a JSON value, or an error text the page's
// transport rejects with unchanged. Callable once, from any thread.
using Reply = std::function<void(bool ok, std::string json_or_error)>;

// One command call of the page. `args_json` is the JSON text of the arguments; when the page
// sent raw bytes (a typed array) instead, `bytes_payload` is set and `args_json` is empty.
struct CommandCall {
  std::string name;
  std::string args_json;
  bool bytes_payload = false;
  Reply reply;
};

enum class MouseButton { kLeft, kRight, kMiddle };

// The edge or corner a resize drag moves.
enum class ResizeEdge {
  kNorth,
  kNorthEast,
  kEast,
  kSouthEast,
  kSouth,
  kSouthWest,
  kWest,
  kNorthWest
};
enum class ButtonState { kDown, kUp };

// What the tray host reports of the pointer on the icon.
struct TrayIconEvent {
  enum class Kind { kClick, kDoubleClick, kEnter, kMove, kLeave };
  Kind kind = Kind::kClick;
  MouseButton button = MouseButton::kLeft;
  ButtonState state = ButtonState::kUp;
};

struct TrayMenuItem {
  std::string id;
  std::string label;
};

struct TrayDescription {
  std::string id;
  std::string title;
  std::string tooltip;
  std::vector<TrayMenuItem> items;
  // The icon as 8-bit RGBA rows; width * height * 4 bytes.
  std::uint32_t icon_width = 0;
  std::uint32_t icon_height = 0;
  std::vector<std::uint8_t> icon_rgba;
};

// One file of the page as the window serves it.
struct ShellAsset {
  std::vector<std::uint8_t> bytes;
  std::string content_type;
  // The response's Content-Security-Policy; the configuration's `csp` when empty.
  std::string csp;
};

// Answers the page's request for `path` ("/index.html", "/assets/..."); none is a 404. The
// executable owns the embedded files, so the module holds no copy of them. Main thread.
using AssetLookup = std::function<std::optional<ShellAsset>(std::string_view path)>;

// What the module needs to build the window: the generated application context as text.
struct ShellConfig {
  std::string identifier;    // "com.vyr.desktop"
  std::string window_label;  // "main"
  std::string window_title;  // "Vyr"
  int width = 1200;
  int height = 800;
  int min_width = 0;  // 0: no lower bound
  int min_height = 0;
  bool decorations = true;  // false: the page draws its own title bar and edges
  // The window's icon as 8-bit RGBA rows; none when empty.
  std::uint32_t icon_width = 0;
  std::uint32_t icon_height = 0;
  std::vector<std::uint8_t> icon_rgba;
  std::string csp;  // Content-Security-Policy of responses that bring none of their own
  AssetLookup assets;
  // Set in a development build: every page request is fetched from this server
  // ("http://host:port", no slash after it) and answered under `csp`; `assets` is unused.
  std::string dev_server_url;
  std::string start_path = "/index.html";
  std::string state_file;  // full path of ".window-state.json"
  // The name by which another launch on the same data folder finds this window (a valid
  // application id); empty: no other launch can.
  std::string instance_id;
  unsigned state_flags = 47;  // size 1, position 2, maximised 4, visible 8, full screen 32
  bool automation = false;    // driven by a WebDriver
  std::size_t max_message_bytes = 64u << 20;  // larger page messages are refused unparsed
  std::size_t max_queued_events = 1024;       // events held until the page is ready
};

struct ShellHandlers {
  // The loop is ready: the set-up. An error text ends the process ("Failed to setup app").
  std::function<std::optional<std::string>()> on_ready;
  // The user asked to close the window; true keeps it open.
  std::function<bool()> on_close_requested;
  // Another launch on this data folder asked for the window (see `instance_id`).
  std::function<void()> on_activated;
  // A command of the page; false when the name is unknown (the shell then answers
  // "Command <name> not found").
  std::function<bool(CommandCall&)> on_command;
  // A "plugin:..." call; empty: refused.
  std::function<bool(CommandCall&)> on_plugin;
  std::function<void(const std::string& item_id)> on_tray_menu;
  std::function<void(const TrayIconEvent&)> on_tray_icon;
  // The loop is about to end; may block (the sync stack is stopped here).
  std::function<void()> on_exit_requested;
};

// One entry of a file dialog's type list: `extensions` without the dot; "*" is any file.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct FileDialog {
  bool save = false;
  std::string title;
  bool directory = false;    // open: folders instead of files
  bool multiple = false;     // open: more than one
  std::string default_path;  // save: a file name, or a path whose folder opens first
  std::vector<FileFilter> filters;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Runs the loop on this thread; returns the requested exit code when it ends.
  virtual int run(ShellHandlers handlers) = 0;
  // Runs `f` on the main thread soon. Any thread.
  virtual void post(std::function<void()> f) = 0;
  // Ends the loop with `code` (the exit request runs first).
  virtual void exit(int code) = 0;
  // Restarts the executable once the loop has ended.
  virtual void request_restart() = 0;

  // Operations on the window with `label`; false (or none) when it is missing or refused.
  virtual bool has_window(std::string_view label) = 0;
  virtual bool show(std::string_view label) = 0;
  virtual bool hide(std::string_view label) = 0;
  virtual bool minimize(std::string_view label) = 0;
  virtual bool unminimize(std::string_view label) = 0;
  virtual bool set_focus(std::string_view label) = 0;
  virtual bool destroy(std::string_view label) = 0;
  virtual std::optional<bool> is_visible(std::string_view label) = 0;
  virtual std::optional<bool> is_focused(std::string_view label) = 0;
  virtual std::optional<bool> is_maximized(std::string_view label) = 0;
  virtual bool toggle_maximize(std::string_view label) = 0;
  // Hands the window to the window manager to move or resize with the pointer button that
  // is pressed on the page now; false as well when no button is held.
  virtual bool begin_move_drag(std::string_view label) = 0;
  virtual bool begin_resize_drag(std::string_view label, ResizeEdge edge) = 0;

  // Sends `event` with the JSON `payload` to the page; queued until the page is ready.
  // False when it cannot be delivered. Any thread.
  virtual bool emit(std::string event, std::string payload_json) = 0;

  // For a launch that finds its data folder taken, instead of `run`: asks the window that
  // runs under the configuration's `instance_id` to come forward; false when none answers
  // (another program holds the folder, or there is no session bus to ask over).
  virtual bool bring_running_forward() = 0;
  // Shows a modal error dialog titled like the window and returns once the user closed it.
  // Main thread, instead of `run`.
  virtual void show_error(std::string headline, std::string details) = 0;

  // Registers the tray icon; an error text when there is no tray (no bus, no host).
  virtual std::optional<std::string> create_tray(const TrayDescription& description) = 0;
  virtual bool has_tray() = 0;

  // Folders: the user's application data folder and the executable's folder.
  virtual std::optional<std::string> app_data_folder() = 0;
  virtual std::optional<std::string> resource_folder() = 0;

  // Plug-in operations. Each returns an error text, or none on success.
  virtual std::optional<std::string> notify(std::string title, std::string body) = 0;
  // The files (or folders) the user chose; none or empty when cancelled.
  virtual std::optional<std::vector<std::string>> choose_files(const FileDialog& dialog) = 0;
  // http, https, mailto and tel only.
  virtual std::optional<std::string> open_external(std::string url) = 0;

  // The system clipboard. Any thread: the shell does the work on the main thread and waits
  // for it. The writes return an error text, or none on success.
  virtual std::optional<std::string> clipboard_write_text(std::string text) = 0;
  // The clipboard's text, "" when it holds none; an error text when it cannot be read.
  virtual std::expected<std::string, std::string> clipboard_read_text() = 0;
  // A picture of `width` x `height` 8-bit RGBA pixels, rows top to bottom, no padding
  // (width * height * 4 bytes). It stays on the clipboard after the process ends where
  // the desktop keeps clipboard contents.
  virtual std::optional<std::string> clipboard_write_image(std::uint32_t width,
                                                           std::uint32_t height,
                                                           std::vector<std::uint8_t> rgba) = 0;
};

// The shell's answer to a name no handler knows.
inline std::string command_not_found(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

// Why `rgba` is not a picture of `width` x `height` RGBA pixels, or none when it is.
inline std::optional<std::string> check_rgba_image(std::uint32_t width, std::uint32_t height,
                                                   std::size_t bytes) {
  if (width == 0 || height == 0) return "the image has no pixels";
  // The toolkit counts pixels and row strides in int.
  if (width > 0x7fff'ffffu / 4 || height > 0x7fff'ffffu / (width * 4u))
    return "the image is too large";
  if (bytes != std::size_t{width} * height * 4)
    return "the image's bytes do not match its width and height";
  return std::nullopt;
}

// The module's entry, looked up by name after dlopen.
inline constexpr const char* kShellEntryName = "vyr_shell_create";
using ShellEntry = Shell* (*)(const ShellConfig* config);

}  // namespace vyr_shell
