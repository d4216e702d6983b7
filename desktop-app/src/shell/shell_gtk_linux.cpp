// The window shell on GTK 3 and WebKitGTK 4.1: one window "main" showing the page from the
// vyr://localhost scheme, the page's command channel, events to the page, the tray and the
// window state. Strings and callbacks only: nothing here knows the application.
#include <fcntl.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <expected>
#include <future>
#include <memory>
#include <string>

#include "shell/shell.h"

namespace {

using vyr_shell::CommandCall;

struct Posted {
  std::function<void()> f;
};

gboolean run_posted(gpointer data) {
  std::unique_ptr<Posted> p(static_cast<Posted*>(data));
  p->f();
  return G_SOURCE_REMOVE;
}

// Always through the loop: invoking would run `f` at once on the calling thread while no
// thread owns the main context (before the loop starts), off the main thread.
void post_main(std::function<void()> f) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new Posted{std::move(f)}, nullptr);
}

class GtkShell final : public vyr_shell::Shell {
 public:
  explicit GtkShell(vyr_shell::ShellConfig config) : config_(std::move(config)) {}
  // The window and its page outlive the loop; their handlers point here, so they go first.
  ~GtkShell() override {
    if (instance_ != nullptr) {
      g_signal_handlers_disconnect_by_data(instance_, this);
      g_object_unref(instance_);
    }
    if (ucm_ != nullptr) {
      g_signal_handlers_disconnect_by_data(ucm_, this);
      g_object_unref(ucm_);
    }
    if (context_ != nullptr) {
      g_signal_handlers_disconnect_by_data(context_, this);
      g_object_unref(context_);
    }
    view_alive_.reset();
    if (dev_session_ != nullptr) {
      soup_session_abort(dev_session_);
      g_object_unref(dev_session_);
    }
    if (window_ != nullptr) {
      g_signal_handlers_disconnect_by_data(window_, this);
      if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
      gtk_widget_destroy(window_);
    }
  }

  int run(vyr_shell::ShellHandlers handlers) override {
    handlers_ = std::move(handlers);
    build_window();
    register_instance();
    if (handlers_.on_ready) {
      if (auto failed = handlers_.on_ready()) return 1;
    }
    // The page loads only once set-up is done: no command can arrive before the state.
    webkit_web_view_load_uri(view_, ("vyr://localhost" + config_.start_path).c_str());
    // Hidden only where a tray icon can bring it back: a hidden window without one could
    // only be ended, never reopened, this run or any later one.
    if (!start_hidden_ || indicator_ == nullptr) gtk_widget_show_all(window_);
    running_ = true;
    gtk_main();
    running_ = false;
    save_state();
    if (restart_) {
      char* argv[] = {const_cast<char*>("/proc/self/exe"), nullptr};
      execv("/proc/self/exe", argv);
    }
    return exit_code_;
  }
  void post(std::function<void()> f) override { post_main(std::move(f)); }
  void exit(int code) override {
    exit_code_ = code;
    end_loop();
  }
  void request_restart() override { restart_ = true; }

  bool has_window(std::string_view label) override {
    return window_ != nullptr && label == config_.window_label;
  }
  bool show(std::string_view l) override {
    return act(l, [&] { gtk_widget_show_all(window_); });
  }
  bool hide(std::string_view l) override {
    // Before the loop the window is not shown yet: hiding it is not showing it (run decides,
    // once it knows whether a tray icon is there).
    return act(l, [&] {
      if (running_) {
        gtk_widget_hide(window_);
      } else {
        start_hidden_ = true;
      }
    });
  }
  bool minimize(std::string_view l) override {
    return act(l, [&] { gtk_window_iconify(GTK_WINDOW(window_)); });
  }
  bool unminimize(std::string_view l) override {
    return act(l, [&] { gtk_window_deiconify(GTK_WINDOW(window_)); });
  }
  bool set_focus(std::string_view l) override {
    return act(l, [&] { gtk_window_present(GTK_WINDOW(window_)); });
  }
  bool destroy(std::string_view l) override {
    return act(l, [&] { destroy_window(); });
  }
  std::optional<bool> is_visible(std::string_view l) override {
    if (!has_window(l)) return std::nullopt;
    return gtk_widget_get_visible(window_) != FALSE;
  }
  std::optional<bool> is_focused(std::string_view l) override {
    if (!has_window(l)) return std::nullopt;
    return gtk_window_is_active(GTK_WINDOW(window_)) != FALSE;
  }
  std::optional<bool> is_maximized(std::string_view l) override {
    if (!has_window(l)) return std::nullopt;
    return gtk_window_is_maximized(GTK_WINDOW(window_)) != FALSE;
  }
  bool toggle_maximize(std::string_view l) override {
    return act(l, [&] {
      if (gtk_window_is_maximized(GTK_WINDOW(window_)))
        gtk_window_unmaximize(GTK_WINDOW(window_));
      else
        gtk_window_maximize(GTK_WINDOW(window_));
    });
  }
  bool begin_move_drag(std::string_view l) override {
    if (!has_window(l) || !press_.held) return false;
    gtk_window_begin_move_drag(GTK_WINDOW(window_), int(press_.button), int(press_.x),
                               int(press_.y), press_.time);
    press_.held = false;
    return true;
  }
  bool begin_resize_drag(std::string_view l, vyr_shell::ResizeEdge edge) override {
    if (!has_window(l) || !press_.held) return false;
    using E = vyr_shell::ResizeEdge;
    GdkWindowEdge e = GDK_WINDOW_EDGE_EAST;
    switch (edge) {
      case E::kNorth:
        e = GDK_WINDOW_EDGE_NORTH;
        break;
      case E::kNorthEast:
        e = GDK_WINDOW_EDGE_NORTH_EAST;
        break;
      case E::kEast:
        e = GDK_WINDOW_EDGE_EAST;
        break;
      case E::kSouthEast:
        e = GDK_WINDOW_EDGE_SOUTH_EAST;
        break;
      case E::kSouth:
        e = GDK_WINDOW_EDGE_SOUTH;
        break;
      case E::kSouthWest:
        e = GDK_WINDOW_EDGE_SOUTH_WEST;
        break;
      case E::kWest:
        e = GDK_WINDOW_EDGE_WEST;
        break;
      case E::kNorthWest:
        e = GDK_WINDOW_EDGE_NORTH_WEST;
        break;
    }
    gtk_window_begin_resize_drag(GTK_WINDOW(window_), e, int(press_.button), int(press_.x),
                                 int(press_.y), press_.time);
    press_.held = false;
    return true;
  }

  bool emit(std::string event, std::string payload) override {
    post_main([this, event = std::move(event), payload = std::move(payload)]() mutable {
      queue_.push_back({std::move(event), std::move(payload)});
      if (queue_.size() > config_.max_queued_events) {
        queue_.pop_front();
        g_warning("page events queue full; the oldest event was dropped");
      }
      flush();
    });
    return true;
  }

  bool bring_running_forward() override;
  void show_error(std::string headline, std::string details) override;
  std::optional<std::string> create_tray(const vyr_shell::TrayDescription& description) override;
  bool has_tray() override { return indicator_ != nullptr; }

  std::optional<std::string> app_data_folder() override { return g_get_user_data_dir(); }
  std::optional<std::string> resource_folder() override {
    char* exe = g_file_read_link("/proc/self/exe", nullptr);
    if (exe == nullptr) return std::nullopt;
    char* dir = g_path_get_dirname(exe);
    std::string out = dir;
    g_free(dir);
    g_free(exe);
    return out;
  }
  std::optional<std::string> notify(std::string title, std::string body) override;
  std::optional<std::vector<std::string>> choose_files(
      const vyr_shell::FileDialog& dialog) override;
  std::optional<std::string> clipboard_write_text(std::string text) override {
    return on_main<std::optional<std::string>>(
        [text = std::move(text)]() -> std::optional<std::string> {
          GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
          gtk_clipboard_set_text(cb, text.c_str(), static_cast<gint>(text.size()));
          gtk_clipboard_set_can_store(cb, nullptr, 0);
          return std::nullopt;
        },
        [](std::string why) { return std::optional<std::string>(std::move(why)); });
  }
  std::expected<std::string, std::string> clipboard_read_text() override {
    using Out = std::expected<std::string, std::string>;
    return on_main<Out>(
        []() -> Out {
          gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
          std::string out = text != nullptr ? text : "";
          g_free(text);
          return out;
        },
        [](std::string why) { return Out(std::unexpect, std::move(why)); });
  }
  std::optional<std::string> clipboard_write_image(std::uint32_t width, std::uint32_t height,
                                                   std::vector<std::uint8_t> rgba) override {
    if (auto bad = vyr_shell::check_rgba_image(width, height, rgba.size())) return bad;
    return on_main<std::optional<std::string>>(
        [width, height, rgba = std::move(rgba)]() -> std::optional<std::string> {
          // The pixbuf owns its pixels: the clipboard keeps it after this call returns.
          GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
          GdkPixbuf* pix = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(width),
                                                     int(height), int(width) * 4);
          g_bytes_unref(bytes);
          GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
          gtk_clipboard_set_image(cb, pix);
          g_object_unref(pix);
          gtk_clipboard_set_can_store(cb, nullptr, 0);
          return std::nullopt;
        },
        [](std::string why) { return std::optional<std::string>(std::move(why)); });
  }
  std::optional<std::string> open_external(std::string url) override {
    for (const char* scheme : {"http://", "https://", "mailto:", "tel:"}) {
      if (g_str_has_prefix(url.c_str(), scheme)) {
        GError* err = nullptr;
        if (gtk_show_uri_on_window(GTK_WINDOW(window_), url.c_str(), GDK_CURRENT_TIME, &err)) {
          return std::nullopt;
        }
        std::string why = err->message;
        g_error_free(err);
        return why;
      }
    }
    return "only http, https, mailto and tel links can be opened";
  }

 private:
  // Runs `f` on the main thread and returns its result; from another thread it waits for
  // the loop, `fail` answering when the loop is not running or does not get to it in time.
  // `f` owns what it uses: after a time-out it may still run, on nobody's behalf.
  template <class T, class F, class Fail>
  T on_main(F f, Fail fail) {
    if (g_main_context_is_owner(g_main_context_default())) return f();
    if (!running_.load()) return fail("the window shell is not running");
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    post_main([f = std::move(f), done]() mutable { done->set_value(f()); });
    if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      return fail("the window shell did not answer in time");
    }
    return result.get();
  }
  template <class F>
  bool act(std::string_view label, F f) {
    if (!has_window(label)) return false;
    f();
    return true;
  }
  void end_loop() {
    if (ending_) return;
    ending_ = true;
    running_ = false;
    if (handlers_.on_exit_requested) handlers_.on_exit_requested();
    gtk_main_quit();
  }
  void build_window();
  // Saves the state first: destroying hides the window before its destroy signal, and the
  // state to keep is the one the user saw.
  void destroy_window() {
    save_state();
    gtk_widget_destroy(window_);
  }
  void register_instance();
  void flush();
  bool page_is_ours() const {
    const char* uri = webkit_web_view_get_uri(view_);
    return uri != nullptr && g_str_has_prefix(uri, "vyr://localhost/");
  }
  void load_state();
  void save_state();

  static void on_scheme(WebKitURISchemeRequest* req, gpointer self);
  void fetch_from_dev_server(WebKitURISchemeRequest* req, const std::string& path);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_decide(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                            gpointer);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);

  vyr_shell::ShellConfig config_;
  vyr_shell::ShellHandlers handlers_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  SoupSession* dev_session_ = nullptr;  // made at the first page request a dev build sends
  AppIndicator* indicator_ = nullptr;
  GApplication* instance_ = nullptr;  // this window's name on the session bus, when it has one
  std::deque<std::pair<std::string, std::string>> queue_;
  std::uint64_t next_event_id_ = 0;
  bool ready_ = false;
  bool ending_ = false;
  std::atomic<bool> running_{false};
  bool restart_ = false;
  bool start_hidden_ = false;
  int exit_code_ = 0;
  std::shared_ptr<bool> view_alive_ = std::make_shared<bool>(true);
  // The pointer press on the page that a drag call of the page follows: the page's call
  // arrives as a script message, which carries no pointer event of its own.
  struct Press {
    bool held = false;
    guint button = 0;
    double x = 0, y = 0;  // root coordinates
    guint32 time = 0;
  } press_;
};

// Answers `req` with `bytes` (taken) under `csp`.
void answer_scheme_request(WebKitURISchemeRequest* req, int status, GBytes* bytes,
                           const char* content_type, const std::string& csp) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  const char* reason = soup_status_get_phrase(static_cast<guint>(status));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), reason);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type);
  soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  // The type goes into the headers, which nosniff reads, and then into the response itself,
  // after the headers that would replace it: the engine takes a module's type from there and,
  // when it is unset, guesses from the path's extension, which the development server's
  // ".svelte" modules defeat.
  webkit_uri_scheme_response_set_content_type(resp, content_type);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// One page request on its way to the development server. Holds the request and the policy
// itself, so an answer that arrives after the shell is gone touches nothing of it.
struct DevFetch {
  WebKitURISchemeRequest* req;
  SoupMessage* msg;
  std::string csp;
  std::string url;
};

void on_dev_fetched(GObject* session, GAsyncResult* result, gpointer data) {
  std::unique_ptr<DevFetch> f(static_cast<DevFetch*>(data));
  GError* err = nullptr;
  GBytes* body = soup_session_send_and_read_finish(SOUP_SESSION(session), result, &err);
  if (body == nullptr) {
    // Not a 404: the page should say the server is down, not that the file is missing.
    std::string why = "the development server does not answer " + f->url + ": " +
                      (err != nullptr ? err->message : "no reply");
    answer_scheme_request(f->req, 502, g_bytes_new(why.data(), why.size()),
                          "text/plain; charset=utf-8", f->csp);
  } else {
    const char* type =
        soup_message_headers_get_one(soup_message_get_response_headers(f->msg), "Content-Type");
    answer_scheme_request(f->req, static_cast<int>(soup_message_get_status(f->msg)), body,
                          type != nullptr ? type : "application/octet-stream", f->csp);
  }
  if (err != nullptr) g_error_free(err);
  g_object_unref(f->msg);
  g_object_unref(f->req);
}

void GtkShell::on_scheme(WebKitURISchemeRequest* req, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(req), G_URI_FLAGS_NONE, nullptr);
  bool ours = uri != nullptr && g_strcmp0(g_uri_get_host(uri), "localhost") == 0;
  std::string path = ours ? g_uri_get_path(uri) : "";
  if (ours && (path.empty() || path == "/")) path = self->config_.start_path;
  if (ours && !self->config_.dev_server_url.empty()) {
    // The development server's modules carry queries ("?v=", "?import"); keep them.
    if (const char* query = g_uri_get_query(uri)) path += std::string("?") + query;
    g_uri_unref(uri);
    self->fetch_from_dev_server(req, path);
    return;
  }
  std::optional<vyr_shell::ShellAsset> asset;
  if (ours && self->config_.assets) asset = self->config_.assets(path);
  if (uri != nullptr) g_uri_unref(uri);
  if (!asset) {
    answer_scheme_request(req, 404, g_bytes_new_static("not found", 9), "text/plain; charset=utf-8",
                          self->config_.csp);
    return;
  }
  auto* owned = new std::vector<std::uint8_t>(std::move(asset->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(),
      +[](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, owned);
  answer_scheme_request(req, 200, bytes, asset->content_type.c_str(),
                        asset->csp.empty() ? self->config_.csp : asset->csp);
}

void GtkShell::fetch_from_dev_server(WebKitURISchemeRequest* req, const std::string& path) {
  std::string url = config_.dev_server_url + path;
  SoupMessage* msg = soup_message_new("GET", url.c_str());
  if (msg == nullptr) {
    answer_scheme_request(req, 404, g_bytes_new_static("not found", 9), "text/plain; charset=utf-8",
                          config_.csp);
    return;
  }
  if (dev_session_ == nullptr) dev_session_ = soup_session_new();
  auto* f = new DevFetch{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(req)), msg, config_.csp, url};
  soup_session_send_and_read_async(dev_session_, msg, G_PRIORITY_DEFAULT, nullptr, on_dev_fetched,
                                   f);
}

gboolean GtkShell::on_message(WebKitUserContentManager*, JSCValue* value,
                              WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  auto refuse = [reply](const std::string& text) {
    webkit_script_message_reply_return_error_message(reply, text.c_str());
  };
  if (!self->page_is_ours()) {
    refuse("commands are accepted from the application's own page only");
    return TRUE;
  }
  if (!jsc_value_is_object(value)) {
    refuse("a message is an object");
    return TRUE;
  }
  if (jsc_value_object_has_property(value, "ready")) {
    self->ready_ = true;
    self->flush();
    webkit_script_message_reply_return_value(reply,
                                             jsc_value_new_null(jsc_value_get_context(value)));
    return TRUE;
  }
  JSCValue* cmd = jsc_value_object_get_property(value, "cmd");
  JSCValue* args = jsc_value_object_get_property(value, "args");
  CommandCall call;
  if (jsc_value_is_string(cmd)) {
    char* name = jsc_value_to_string(cmd);
    call.name = name;
    g_free(name);
  }
  bool too_big = false;
  if (jsc_value_is_typed_array(args)) {
    call.bytes_payload = true;
  } else if (!jsc_value_is_undefined(args)) {
    char* json = jsc_value_to_json(args, 0);
    if (json != nullptr) {
      too_big = strlen(json) > self->config_.max_message_bytes;
      if (!too_big) call.args_json = json;
      g_free(json);
    }
  }
  g_object_unref(cmd);
  g_object_unref(args);
  if (too_big) {
    refuse("the message is larger than the shell accepts");
    return TRUE;
  }
  JSCContext* ctx = jsc_value_get_context(value);
  webkit_script_message_reply_ref(reply);
  g_object_ref(ctx);
  std::weak_ptr<bool> alive = self->view_alive_;
  call.reply = [reply, ctx, alive](bool ok, std::string text) {
    post_main([reply, ctx, alive, ok, text = std::move(text)] {
      if (!alive.expired()) {
        if (ok) {
          JSCValue* v = jsc_value_new_from_json(ctx, text.c_str());
          webkit_script_message_reply_return_value(reply, v);
          g_object_unref(v);
        } else {
          webkit_script_message_reply_return_error_message(reply, text.c_str());
        }
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
  };
  std::string name = call.name;
  bool handled = false;
  if (g_str_has_prefix(name.c_str(), "plugin:")) {
    handled = self->handlers_.on_plugin && self->handlers_.on_plugin(call);
  } else if (self->handlers_.on_command) {
    handled = self->handlers_.on_command(call);
  }
  if (!handled && call.reply) call.reply(false, vyr_shell::command_not_found(name));
  return TRUE;
}

gboolean GtkShell::on_decide(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                             gpointer) {
  if (t == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  if (t == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(d));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
    if (!g_str_has_prefix(uri, "vyr://localhost/")) {
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
  }
  return FALSE;
}

gboolean GtkShell::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  // Whatever the close leads to (hiding, the page's question, the end), the state saved is
  // the one the user saw when asking to close.
  self->save_state();
  return self->handlers_.on_close_requested && self->handlers_.on_close_requested() ? TRUE : FALSE;
}

void GtkShell::flush() {
  if (!ready_ || view_ == nullptr) return;
  while (!queue_.empty()) {
    auto [event, payload] = std::move(queue_.front());
    queue_.pop_front();
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "event", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&b, "{sv}", "id", g_variant_new_uint64(next_event_id_++));
    g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    webkit_web_view_call_async_javascript_function(
        view_,
        "const r = window.__vyrReceive; if (typeof r === 'function') r({event, id, payload: "
        "JSON.parse(payload)});",
        -1, g_variant_builder_end(&b), nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

void GtkShell::build_window() {
  WebKitWebContext* ctx = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(ctx, "vyr", on_scheme, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(ctx), "vyr");
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "vyr", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::vyr", G_CALLBACK(on_message), this);
  if (config_.automation) {
    webkit_web_context_set_automation_allowed(ctx, TRUE);
    g_signal_connect(ctx, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* s, gpointer d) {
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, "Vyr");
                       webkit_automation_session_set_application_info(s, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(s, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) {
                                          return static_cast<GtkShell*>(d)->view_;
                                        }),
                                        d);
                     }),
                     this);
  }
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx,
                                       "user-content-manager", ucm, "is-controlled-by-automation",
                                       config_.automation ? TRUE : FALSE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide), this);
  g_signal_connect(view_, "button-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer d) -> gboolean {
                     auto* self = static_cast<GtkShell*>(d);
                     self->press_.held = true;
                     self->press_.button = e->button;
                     self->press_.x = e->x_root;
                     self->press_.y = e->y_root;
                     self->press_.time = e->time;
                     return FALSE;
                   }),
                   this);
  g_signal_connect(view_, "button-release-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton*, gpointer d) -> gboolean {
                     static_cast<GtkShell*>(d)->press_.held = false;
                     return FALSE;
                   }),
                   this);
  g_signal_connect(view_, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                     // A new document has its own receiver: hold events until it says ready.
                     if (e == WEBKIT_LOAD_STARTED) static_cast<GtkShell*>(d)->ready_ = false;
                   }),
                   this);
  g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer d) {
                     auto* self = static_cast<GtkShell*>(d);
                     if (self->window_) self->destroy_window();
                   }),
                   this);
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), config_.window_title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), config_.width, config_.height);
  if (config_.min_width > 0 || config_.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = config_.min_width;
    hints.min_height = config_.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(GTK_WINDOW(window_), config_.decorations ? TRUE : FALSE);
  if (!vyr_shell::check_rgba_image(config_.icon_width, config_.icon_height,
                                   config_.icon_rgba.size())) {
    // The pixbuf copies the pixels: the configuration may go away.
    GBytes* px = g_bytes_new(config_.icon_rgba.data(), config_.icon_rgba.size());
    GdkPixbuf* icon =
        gdk_pixbuf_new_from_bytes(px, GDK_COLORSPACE_RGB, TRUE, 8, int(config_.icon_width),
                                  int(config_.icon_height), int(config_.icon_width) * 4);
    g_bytes_unref(px);
    gtk_window_set_icon(GTK_WINDOW(window_), icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  // No save here: the window is already hidden when its destroy signal comes.
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                     auto* self = static_cast<GtkShell*>(d);
                     self->view_alive_.reset();
                     self->window_ = nullptr;
                     self->view_ = nullptr;
                     self->end_loop();
                   }),
                   this);
  load_state();
  ucm_ = ucm;
  context_ = ctx;
}

// ".window-state.json": {"main":{"width":..,"height":..,"x":..,"y":..,"maximized":..,
// "visible":..,"fullscreen":..}}, written whole through a temporary file.
void GtkShell::load_state() {
  gchar* text = nullptr;
  if (config_.state_file.empty() ||
      !g_file_get_contents(config_.state_file.c_str(), &text, nullptr, nullptr)) {
    return;
  }
  int w = 0, h = 0, x = 0, y = 0, max = 0, vis = 1, full = 0;
  const char* at = strstr(text, "\"width\":");
  if (at != nullptr && sscanf(at,
                              "\"width\":%d,\"height\":%d,\"x\":%d,\"y\":%d,\"maximized\":%d,"
                              "\"visible\":%d,\"fullscreen\":%d",
                              &w, &h, &x, &y, &max, &vis, &full) == 7) {
    unsigned f = config_.state_flags;
    if ((f & 1) && w > 0 && h > 0) gtk_window_set_default_size(GTK_WINDOW(window_), w, h);
    // Wayland compositors place windows themselves: the position is an X11 matter.
    GdkDisplay* display = gdk_display_get_default();
    if ((f & 2) && display && g_strcmp0(G_OBJECT_TYPE_NAME(display), "GdkX11Display") == 0) {
      gtk_window_move(GTK_WINDOW(window_), x, y);
    }
    if ((f & 4) && max) gtk_window_maximize(GTK_WINDOW(window_));
    if ((f & 32) && full) gtk_window_fullscreen(GTK_WINDOW(window_));
    if ((f & 8) && !vis) start_hidden_ = true;
  }
  g_free(text);
}

void GtkShell::save_state() {
  if (window_ == nullptr || config_.state_file.empty()) return;
  int w = 0, h = 0, x = 0, y = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  GdkWindow* gw = gtk_widget_get_window(window_);
  GdkWindowState st = gw ? gdk_window_get_state(gw) : GdkWindowState(0);
  char* text = g_strdup_printf(
      "{\"%s\":{\"width\":%d,\"height\":%d,\"x\":%d,\"y\":%d,\"maximized\":%d,\"visible\":%d,"
      "\"fullscreen\":%d}}",
      config_.window_label.c_str(), w, h, x, y, (st & GDK_WINDOW_STATE_MAXIMIZED) ? 1 : 0,
      gtk_widget_get_visible(window_) ? 1 : 0, (st & GDK_WINDOW_STATE_FULLSCREEN) ? 1 : 0);
  // Private like every file of the data folder, whatever the umask.
  g_file_set_contents_full(config_.state_file.c_str(), text, -1, G_FILE_SET_CONTENTS_CONSISTENT,
                           0600, nullptr);
  g_free(text);
}

// The toolkit's own single-instance activation over the session bus; nothing else of the
// application object is used: the loop stays the shell's own.
GApplication* new_instance(const std::string& id) {
  if (id.empty() || !g_application_id_is_valid(id.c_str())) return nullptr;
  return g_application_new(id.c_str(), static_cast<GApplicationFlags>(0));
}

void GtkShell::register_instance() {
  instance_ = new_instance(config_.instance_id);
  if (instance_ == nullptr) return;
  g_signal_connect(instance_, "activate", G_CALLBACK(+[](GApplication*, gpointer d) {
                     auto* self = static_cast<GtkShell*>(d);
                     if (self->handlers_.on_activated) self->handlers_.on_activated();
                   }),
                   this);
  GError* err = nullptr;
  const bool registered = g_application_register(instance_, nullptr, &err) != FALSE;
  // Remote: another process has the name although this one holds the folder; it would
  // take the other launches' requests, so this window gives the name up.
  if (!registered || g_application_get_is_remote(instance_)) {
    g_warning("another launch cannot bring this window forward: %s",
              err != nullptr ? err->message : "its name is taken on the session bus");
    g_signal_handlers_disconnect_by_data(instance_, this);
    g_object_unref(instance_);
    instance_ = nullptr;
  }
  if (err != nullptr) g_error_free(err);
}

bool GtkShell::bring_running_forward() {
  GApplication* app = new_instance(config_.instance_id);
  if (app == nullptr) return false;
  bool sent = false;
  if (g_application_register(app, nullptr, nullptr) && g_application_get_is_remote(app)) {
    g_application_activate(app);
    // The request is queued on the connection: out before this process ends.
    if (GDBusConnection* bus = g_application_get_dbus_connection(app))
      sent = g_dbus_connection_flush_sync(bus, nullptr, nullptr) != FALSE;
  }
  g_object_unref(app);
  return sent;
}

void GtkShell::show_error(std::string headline, std::string details) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "%s", headline.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", details.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), config_.window_title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

std::optional<std::string> GtkShell::create_tray(const vyr_shell::TrayDescription& description) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) {
    std::string why = std::string("no session bus: ") + (err ? err->message : "");
    if (err) g_error_free(err);
    return why;
  }
  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  gboolean has = FALSE;
  if (owned) {
    g_variant_get(owned, "(b)", &has);
    g_variant_unref(owned);
  }
  g_object_unref(bus);
  if (!has) return "no tray host on the session bus";
  // The icon goes into a private theme folder: the indicator names icons, it takes no pixels.
  char* dir = g_dir_make_tmp("vyr-tray-XXXXXX", nullptr);
  if (dir == nullptr) return "cannot make the tray icon folder";
  GdkPixbuf* pix = gdk_pixbuf_new_from_data(
      description.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(description.icon_width),
      int(description.icon_height), int(description.icon_width) * 4, nullptr, nullptr);
  std::string file = std::string(dir) + "/vyr-tray.png";
  gdk_pixbuf_save(pix, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(pix);
  indicator_ = app_indicator_new_with_path("vyr", "vyr-tray",
                                           APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir);
  g_free(dir);
  app_indicator_set_title(indicator_, description.title.c_str());
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : description.items) {
    GtkWidget* mi = gtk_menu_item_new_with_label(item.label.c_str());
    g_object_set_data_full(G_OBJECT(mi), "vyr-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* m, gpointer d) {
                       auto* self = static_cast<GtkShell*>(d);
                       std::string id =
                           static_cast<const char*>(g_object_get_data(G_OBJECT(m), "vyr-id"));
                       if (self->handlers_.on_tray_menu) self->handlers_.on_tray_menu(id);
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  g_signal_connect(indicator_, "connection-changed",
                   G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer) {
                     if (!connected) g_warning("the tray host went away");
                   }),
                   nullptr);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return std::nullopt;
}

std::optional<std::string> GtkShell::notify(std::string title, std::string body) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return "notifications are not available";
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", "Vyr", 0u, "", title.c_str(), body.c_str(), nullptr, nullptr,
                    -1),
      nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  g_object_unref(bus);
  if (r == nullptr) {
    std::string why = std::string("notifications are not available: ") + err->message;
    g_error_free(err);
    return why;
  }
  g_variant_unref(r);
  return std::nullopt;
}

// "png" -> "*.[pP][nN][gG]": the toolkit's patterns are case-sensitive, file names are not.
std::string any_case_pattern(const std::string& extension) {
  if (extension == "*") return "*";
  std::string out = "*.";
  for (char c : extension) {
    if (g_ascii_isalpha(c)) {
      out += '[';
      out += g_ascii_tolower(c);
      out += g_ascii_toupper(c);
      out += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::vector<std::string>> GtkShell::choose_files(const vyr_shell::FileDialog& d) {
  GtkFileChooserAction action = d.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : d.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dlg =
      gtk_file_chooser_native_new(d.title.c_str(), GTK_WINDOW(window_), action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
  gtk_file_chooser_set_select_multiple(chooser, !d.save && d.multiple ? TRUE : FALSE);
  if (d.save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!d.default_path.empty()) {
      char* base = g_path_get_basename(d.default_path.c_str());
      if (g_path_is_absolute(d.default_path.c_str())) {
        char* dir = g_path_get_dirname(d.default_path.c_str());
        gtk_file_chooser_set_current_folder(chooser, dir);
        g_free(dir);
      }
      gtk_file_chooser_set_current_name(chooser, base);
      g_free(base);
    }
  }
  // Folders have no types: a folder dialog shows every folder.
  if (!d.directory || d.save) {
    for (const auto& f : d.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions)
        gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
  }
  std::optional<std::vector<std::string>> out;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
    out.emplace();
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    for (GSList* n = names; n != nullptr; n = n->next) {
      out->emplace_back(static_cast<char*>(n->data));
      g_free(n->data);
    }
    g_slist_free(names);
  }
  g_object_unref(dlg);
  return out;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) vyr_shell::Shell* vyr_shell_create(
    const vyr_shell::ShellConfig* config) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "cannot open a display for the window\n");
    return nullptr;
  }
  return new GtkShell(*config);
}
