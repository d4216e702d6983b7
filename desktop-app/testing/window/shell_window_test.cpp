// The window shell module in this process, on the private display and session bus the test
// runner provides: the page of the test bundle reports what it sees back as commands, and
// the test answers, emits or ends the loop as each step needs.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "json/read.h"
#include "json/write.h"
#include "os/process_capture.h"
#include "shell/shell.h"
#include "temp_dir.h"
#include "test_page.h"

namespace {

using vyr_shell::CommandCall;
using vyr_shell::Shell;

vyr_shell::ShellConfig test_config(const vyr_core::testing::TempDir& dir) {
  vyr_shell::ShellConfig config;
  config.identifier = "com.vyr.desktop";
  config.window_label = "main";
  config.window_title = "Vyr";
  config.width = 640;
  config.height = 480;
  config.csp = vyr_desktop::testing::page_policy();
  config.assets = vyr_desktop::testing::test_page_lookup();
  config.start_path = "/test/test.html";
  config.state_file = (dir / ".window-state.json").string();
  config.max_message_bytes = 4096;
  return config;
}

std::unique_ptr<Shell> load(const vyr_shell::ShellConfig& config) {
  void* module = dlopen(VYR_SHELL_MODULE, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    ADD_FAILURE() << dlerror();
    return nullptr;
  }
  auto entry = reinterpret_cast<vyr_shell::ShellEntry>(dlsym(module, vyr_shell::kShellEntryName));
  if (entry == nullptr) {
    ADD_FAILURE() << "no entry";
    return nullptr;
  }
  return std::unique_ptr<Shell>(entry(&config));
}

// Ends a loop that hangs; each test's own steps end it long before.
class Watchdog {
 public:
  explicit Watchdog(Shell& shell)
      : thread_([this, &shell] {
          for (int i = 0; i < 600 && !done_; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          if (!done_) shell.post([&shell] { shell.exit(3); });
        }) {}
  ~Watchdog() {
    done_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Runs the loop under a watchdog; its exit code.
int run_watched(Shell& shell, vyr_shell::ShellHandlers handlers) {
  Watchdog watchdog(shell);
  return shell.run(std::move(handlers));
}

// The page's objects come with their keys in any order: compare them with sorted keys.
std::string canon(std::string_view json) {
  auto v = vyr_core::json::parse_json(json);
  if (!v) return "unparsable: " + std::string(json);
  std::string out;
  vyr_core::json::write_json(*v, out);
  return out;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ShellWindow, ServesTheBundleUnderItsPolicyAndHoldsEventsUntilReady) {
  vyr_core::testing::TempDir dir;
  auto config = test_config(dir);
  auto shell = load(config);
  ASSERT_TRUE(shell);
  std::map<std::string, std::string> seen;
  std::vector<std::string> events;
  std::vector<std::string> order;

  // Emitted before the loop runs and before the page exists: held, then sent in order.
  for (const char* e : {"first", "second", "third"}) shell->emit(e, R"({"n":1})");

  vyr_shell::ShellHandlers handlers;
  handlers.on_ready = [] { return std::optional<std::string>(); };
  handlers.on_command = [&](CommandCall& call) {
    if (call.name == "no-such-command") return false;
    seen[call.name] = call.args_json;
    std::string answer = "null";
    if (call.name != "event") order.push_back(call.name);
    if (call.name == "event") {
      events.push_back(call.args_json);
      order.push_back("event#" + std::to_string(events.size()));
      if (events.size() == 3) answer = R"("reload")";
      if (events.size() == 5) shell->exit(0);
    }
    if (call.name == "second-load") {
      // The new document has not said ready: these wait for it.
      shell->emit("fourth", "[1,2]");
      shell->emit("fifth", R"("x")");
    }
    call.reply(true, answer);
    return true;
  };
  int code = 0;
  {
    Watchdog watchdog(*shell);
    code = shell->run(std::move(handlers));
  }
  EXPECT_EQ(code, 0) << "the page did not finish its steps";

  // Only the bundle's own script ran: the inline one is refused by the policy.
  EXPECT_EQ(canon(seen["inline"]), R"({"external":true,"ran":false})");

  const std::string policy = vyr_desktop::testing::page_policy();
  auto response = [&](int status, std::string_view type) {
    return R"({"cache":"no-store","csp":")" + policy + R"(","nosniff":"nosniff","status":)" +
           std::to_string(status) + R"(,"type":")" + std::string(type) + "\"}";
  };
  EXPECT_EQ(canon(seen["probe"]), R"({"missing":)" + response(404, "text/plain; charset=utf-8") +
                                      R"(,"page":)" + response(200, "text/html; charset=utf-8") +
                                      R"(,"script":)" +
                                      response(200, "text/javascript; charset=utf-8") + "}");

  EXPECT_EQ(
      canon(seen["rejections"]),
      R"({"big":"the message is larger than the shell accepts","unknown":"Command no-such-command not found"})");
  EXPECT_EQ(seen["navigation"], R"({"href":"vyr://localhost/test/test.html"})");

  for (auto& e : events) e = canon(e);
  const std::vector<std::string> want_events = {
      R"({"event":"first","id":0,"payload":{"n":1}})",
      R"({"event":"second","id":1,"payload":{"n":1}})",
      R"({"event":"third","id":2,"payload":{"n":1}})",
      R"({"event":"fourth","id":3,"payload":[1,2]})",
      R"({"event":"fifth","id":4,"payload":"x"})",
  };
  EXPECT_EQ(events, want_events);
  // Nothing reached the page before it said ready, on either load.
  auto at = [&](const std::string& name) {
    return std::find(order.begin(), order.end(), name) - order.begin();
  };
  EXPECT_LT(at("ready-soon"), at("event#1"));
  EXPECT_LT(at("second-load"), at("event#4"));
}

// A development server on a free loopback port: the development page and its module
// (queries ignored), 404 for others, and "/drop" closed without an answer. Records each target.
class FakeDevServer {
 public:
  FakeDevServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no loopback port";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeDevServer() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the accept
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      ssize_t n;
      while (request.find("\r\n\r\n") == std::string::npos && (n = ::read(c, buf, sizeof buf)) > 0)
        request.append(buf, std::size_t(n));
      auto start = request.find(' ') + 1;
      std::string target = request.substr(start, request.find(' ', start) - start);
      {
        std::lock_guard lock(mutex_);
        targets_.push_back(target);
      }
      if (target != "/drop") {
        std::string path = target.substr(0, target.find('?'));
        std::string body = "no such file", type = "text/plain";
        int status = 404;
        // A module under a name whose extension says nothing of its type, as the
        // development server's components are.
        for (auto [name, file] :
             {std::pair{"dev.html", "dev.html"}, std::pair{"dev.svelte", "dev.js"}}) {
          if (path != "/test/" + std::string(name)) continue;
          body = read_text(std::filesystem::path(VYR_WINDOW_TEST_PAGE) / file);
          type = std::string_view(file).ends_with(".js") ? "text/javascript" : "text/html";
          status = 200;
        }
        std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
                           "\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n";
        std::string out = head + body;
        for (std::size_t sent = 0; sent < out.size();) {
          ssize_t w = ::write(c, out.data() + sent, out.size() - sent);
          if (w <= 0) break;
          sent += std::size_t(w);
        }
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> targets_;
};

TEST(ShellWindow, ADevelopmentBuildFetchesThePageFromTheServerUnderTheDevelopmentPolicy) {
  vyr_core::testing::TempDir dir;
  FakeDevServer server;
  auto config = test_config(dir);
  const std::string policy = vyr_desktop::testing::dev_page_policy();
  config.csp = policy;
  config.assets = nullptr;
  config.dev_server_url = server.url();
  config.start_path = "/test/dev.html";
  auto shell = load(config);
  ASSERT_TRUE(shell);
  std::string seen;
  vyr_shell::ShellHandlers handlers;
  handlers.on_ready = [] { return std::optional<std::string>(); };
  handlers.on_command = [&](CommandCall& call) {
    if (call.name == "dev-page") {
      seen = canon(call.args_json);
      shell->exit(0);
    }
    call.reply(true, "null");
    return true;
  };
  EXPECT_EQ(run_watched(*shell, std::move(handlers)), 0)
      << "the page from the development server did not report";
  // The page keeps the shell's origin, so its command channel and navigation rule hold.
  auto answer = [&](int status, std::string_view type, std::string_view text = "") {
    return R"({"csp":")" + policy + R"(","status":)" + std::to_string(status) + R"(,"text":")" +
           std::string(text) + R"(","type":")" + std::string(type) + "\"}";
  };
  // The transport's own words for the dropped connection follow the address.
  const std::string dropped = "the development server does not answer " + server.url() + "/drop: ";
  if (auto at = seen.find(dropped); at != std::string::npos)
    seen.erase(at + dropped.size(), seen.find('"', at) - at - dropped.size());
  EXPECT_EQ(seen, R"({"dropped":)" + answer(502, "text/plain; charset=utf-8", dropped) +
                      R"(,"href":"vyr://localhost/test/dev.html","missing":)" +
                      answer(404, "text/plain") + R"(,"page":)" + answer(200, "text/html") + "}");
  auto targets = server.targets();
  EXPECT_NE(std::find(targets.begin(), targets.end(), "/test/dev.svelte?v=7"), targets.end())
      << "the module's query reaches the server";
}

TEST(ShellWindow, WindowSizeAndPositionRoundTrip) {
  vyr_core::testing::TempDir dir;
  auto config = test_config(dir);
  const std::string saved =
      R"({"main":{"width":700,"height":500,"x":30,"y":40,"maximized":0,"visible":1,"fullscreen":0}})";
  {
    std::ofstream out(config.state_file);
    out << saved;
  }
  auto shell = load(config);
  ASSERT_TRUE(shell);
  vyr_shell::ShellHandlers handlers;
  handlers.on_ready = [] { return std::optional<std::string>(); };
  handlers.on_command = [&](CommandCall& call) {
    if (call.name == "inline") {
      // The page is up and the window mapped: let the size and place settle, then end.
      std::thread([s = shell.get()] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        s->post([s] { s->exit(0); });
      }).detach();
    }
    call.reply(true, "null");
    return true;
  };
  int code = 0;
  {
    Watchdog watchdog(*shell);
    code = shell->run(std::move(handlers));
  }
  EXPECT_EQ(code, 0);
  EXPECT_EQ(read_text(config.state_file), saved);
  // Saved private, as the data folder it lives in, though the file it replaced was not.
  namespace fs = std::filesystem;
  EXPECT_EQ(fs::status(config.state_file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// Runs the shell's loop and, once the test page is up, `work` on a thread of its own, as
// commands run on runtime threads and never on the loop's; the loop ends after it. The
// loop's exit code.
int run_off_the_loop(Shell& shell, const std::function<void(Shell&)>& work) {
  std::thread worker;
  vyr_shell::ShellHandlers handlers;
  handlers.on_ready = [] { return std::optional<std::string>(); };
  handlers.on_command = [&](CommandCall& call) {
    if (call.name == "inline") {
      worker = std::thread([&] {
        work(shell);
        shell.post([&shell] { shell.exit(0); });
      });
    }
    call.reply(true, "null");
    return true;
  };
  int code = 0;
  {
    Watchdog watchdog(shell);
    code = shell.run(std::move(handlers));
  }
  if (worker.joinable()) worker.join();
  return code;
}

TEST(ShellWindow, ClipboardFromAnotherThread) {
  vyr_core::testing::TempDir dir;
  auto config = test_config(dir);
  auto shell = load(config);
  ASSERT_TRUE(shell);
  // Before the loop runs there is no main thread to do the work.
  EXPECT_EQ(shell->clipboard_write_text("early"), "the window shell is not running");
  std::optional<std::string> text_written = "not run", image_written = "not run", bad_image;
  std::expected<std::string, std::string> read_back;
  int code = run_off_the_loop(*shell, [&](Shell& s) {
    text_written = s.clipboard_write_text("copied \xe2\x9c\x93");
    read_back = s.clipboard_read_text();
    image_written = s.clipboard_write_image(2, 1, {255, 0, 0, 255, 0, 0, 255, 128});
    bad_image = s.clipboard_write_image(2, 2, {1, 2, 3, 4});
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(text_written, std::nullopt);
  EXPECT_EQ(read_back, "copied \xe2\x9c\x93");
  EXPECT_EQ(image_written, std::nullopt);
  EXPECT_EQ(bad_image, "the image's bytes do not match its width and height");
}

// What the probe, a separate client of the display, reads from the clipboard; the exit
// status rendered instead when it failed.
std::string probe_clipboard(const char* mode) {
  vyr_core::process::Command command{.program = VYR_CLIPBOARD_PROBE, .args = {mode}};
  auto run = vyr_core::process::run_captured_blocking(std::move(command), std::chrono::seconds(60));
  if (!run) return "spawn: " + run.error().message();
  if (!*run) return "timed out";
  if (!(*run)->exit.success()) return (*run)->exit.render() + ": " + (*run)->err;
  return (*run)->out;
}

TEST(ShellWindow, ClipboardIsReadByAnotherProcess) {
  vyr_core::testing::TempDir dir;
  auto config = test_config(dir);
  auto shell = load(config);
  ASSERT_TRUE(shell);
  std::optional<std::string> text_written = "not run", image_written = "not run";
  std::string text_seen, image_seen;
  // The loop keeps running while the other process asks this one for the data.
  int code = run_off_the_loop(*shell, [&](Shell& s) {
    text_written = s.clipboard_write_text("shared \xe2\x9c\x93 text");
    text_seen = probe_clipboard("text");
    // Opaque, half-transparent and fully transparent pixels: no channel may be lost.
    image_written = s.clipboard_write_image(3, 1, {255, 0, 0, 255, 0, 0, 255, 128, 10, 20, 30, 0});
    image_seen = probe_clipboard("image");
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(text_written, std::nullopt);
  EXPECT_EQ(text_seen, "shared \xe2\x9c\x93 text");
  EXPECT_EQ(image_written, std::nullopt);
  EXPECT_EQ(image_seen, "3x1:ff0000ff0000ff800a141e00");
}

TEST(ShellWindow, ACloseTheHandlerRefusesKeepsTheWindowAndReachesThePage) {
  vyr_core::testing::TempDir dir;
  auto config = test_config(dir);
  auto shell = load(config);
  ASSERT_TRUE(shell);
  int close_requests = 0;
  std::optional<bool> visible_after;
  std::string delivered;
  vyr_shell::ShellHandlers handlers;
  handlers.on_ready = [] { return std::optional<std::string>(); };
  handlers.on_close_requested = [&] {
    ++close_requests;
    shell->emit("close-requested", "null");
    return true;
  };
  handlers.on_command = [&](CommandCall& call) {
    if (call.name == "ready-soon") {
      // What the window manager's close button sends.
      shell->post([] {
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w != nullptr; w = w->next) {
          if (gtk_widget_get_visible(GTK_WIDGET(w->data))) gtk_window_close(GTK_WINDOW(w->data));
        }
        g_list_free(windows);
      });
    }
    if (call.name == "event") {
      delivered = canon(call.args_json);
      visible_after = shell->is_visible("main");
      shell->exit(0);
    }
    call.reply(true, "null");
    return true;
  };
  int code = 0;
  {
    Watchdog watchdog(*shell);
    code = shell->run(std::move(handlers));
  }
  EXPECT_EQ(code, 0);
  EXPECT_EQ(close_requests, 1);
  EXPECT_EQ(visible_after, true);
  EXPECT_EQ(delivered, R"({"event":"close-requested","id":0,"payload":null})");
}

// What the open file dialog was made with, read off the dialog itself.
struct SeenDialog {
  int action = -1;
  bool multiple = false;
  std::vector<std::string> filters;
  std::vector<bool> first_filter_matches;  // for "PHOTO.PNG", "b.jpg", "notes.txt"
  std::string current_name;
};

struct DialogJob {
  SeenDialog* seen;
  int response;
  bool answered = false;
};

// Finds the file dialog on screen, records it and answers `response`.
gboolean answer_dialog(gpointer data) {
  auto* job = static_cast<DialogJob*>(data);
  GList* tops = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = tops; l != nullptr; l = l->next)
    if (GTK_IS_FILE_CHOOSER(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
      found = GTK_WIDGET(l->data);
  g_list_free(tops);
  if (found == nullptr) return G_SOURCE_CONTINUE;
  GtkFileChooser* fc = GTK_FILE_CHOOSER(found);
  SeenDialog& seen = *job->seen;
  seen.action = int(gtk_file_chooser_get_action(fc));
  seen.multiple = gtk_file_chooser_get_select_multiple(fc) != FALSE;
  GSList* filters = gtk_file_chooser_list_filters(fc);
  for (GSList* f = filters; f != nullptr; f = f->next) {
    auto* filter = GTK_FILE_FILTER(f->data);
    seen.filters.emplace_back(gtk_file_filter_get_name(filter));
    if (f != filters) continue;
    for (const char* name : {"PHOTO.PNG", "b.jpg", "notes.txt"}) {
      GtkFileFilterInfo info{};
      info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
      info.display_name = name;
      seen.first_filter_matches.push_back(gtk_file_filter_filter(filter, &info) != FALSE);
    }
  }
  g_slist_free(filters);
  if (gtk_file_chooser_get_action(fc) == GTK_FILE_CHOOSER_ACTION_SAVE) {
    char* name = gtk_file_chooser_get_current_name(fc);
    seen.current_name = name != nullptr ? name : "";
    g_free(name);
  }
  job->answered = true;
  gtk_dialog_response(GTK_DIALOG(found), job->response);
  return G_SOURCE_REMOVE;
}

TEST(ShellWindow, FileDialogsTakeTheirKindTypesAndDefaultName) {
  vyr_core::testing::TempDir dir;
  auto config = test_config(dir);
  auto shell = load(config);
  ASSERT_TRUE(shell);
  const std::string target = (dir / "backup.zip").string();
  struct Case {
    vyr_shell::FileDialog dialog;
    int response;
    SeenDialog want;
    std::optional<std::vector<std::string>> chosen;
  };
  const std::vector<Case> cases = {
      // A folder dialog shows folders only: types do not apply to it.
      {{.title = "Backup folder", .directory = true, .filters = {{"Images", {"png"}}}},
       GTK_RESPONSE_CANCEL,
       {.action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER},
       std::nullopt},
      {{.title = "Attach",
        .multiple = true,
        .filters = {{"Images", {"png", "jpg"}}, {"All files", {"*"}}}},
       GTK_RESPONSE_CANCEL,
       {.action = GTK_FILE_CHOOSER_ACTION_OPEN,
        .multiple = true,
        .filters = {"Images", "All files"},
        .first_filter_matches = {true, true, false}},
       std::nullopt},
      {{.save = true, .title = "Export", .default_path = target, .filters = {{"Archive", {"zip"}}}},
       // Cancelled: accepting a save dialog first checks the folder in the background,
       // which would tie the test to the file system's pace.
       GTK_RESPONSE_CANCEL,
       {.action = GTK_FILE_CHOOSER_ACTION_SAVE,
        .filters = {"Archive"},
        .first_filter_matches = {false, false, false},
        .current_name = "backup.zip"},
       std::nullopt},
  };
  std::vector<SeenDialog> seen(cases.size());
  std::vector<std::optional<std::vector<std::string>>> chosen(cases.size());
  bool started = false;
  vyr_shell::ShellHandlers handlers;
  handlers.on_ready = [] { return std::optional<std::string>(); };
  handlers.on_command = [&](CommandCall& call) {
    call.reply(true, "null");
    if (call.name == "inline" && !started) {
      started = true;
      shell->post([&] {
        for (std::size_t i = 0; i < cases.size(); ++i) {
          DialogJob job{&seen[i], cases[i].response};
          guint source = g_timeout_add(100, answer_dialog, &job);
          chosen[i] = shell->choose_files(cases[i].dialog);
          if (!job.answered) g_source_remove(source);
        }
        shell->exit(0);
      });
    }
    return true;
  };
  int code = 0;
  {
    Watchdog watchdog(*shell);
    code = shell->run(std::move(handlers));
  }
  ASSERT_EQ(code, 0);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& want = cases[i].want;
    EXPECT_EQ(seen[i].action, want.action) << i;
    EXPECT_EQ(seen[i].multiple, want.multiple) << i;
    EXPECT_EQ(seen[i].filters, want.filters) << i;
    EXPECT_EQ(seen[i].first_filter_matches, want.first_filter_matches) << i;
    EXPECT_EQ(seen[i].current_name, want.current_name) << i;
    EXPECT_EQ(chosen[i], cases[i].chosen) << i;
  }
}

}  // namespace
