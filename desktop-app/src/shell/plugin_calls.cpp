/*
 * Answers the page's calls named "plugin:module|operation" by driving the shell. Each call first
 * passes the permission check, then its name is split, its arguments are read as a JSON object,
 * and the module and operation choose the action. The result tells the caller who is responsible:
 * true means the call was dealt with here, false means the name is not known here and no reply was
 * sent. Helpers that return an empty optional for a bad argument have already sent the error, so
 * their callers just return.
 */
#include "shell/plugin_calls.h"

#include <array>
#include <expected>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "json/read.h"
#include "json/value.h"
#include "json/write.h"
#include "shell/window_rules.h"

namespace vyr_desktop {
namespace {

namespace vj = vyr_core::json;

constexpr std::string_view kPrefix = "plugin:";

// Like the error form below, does nothing for a call that carries no reply function.
void reply_ok(vyr_shell::CommandCall& call, const vj::Value& v) {
  if (call.reply) call.reply(true, vj::to_json_text(v));
}
void reply_error(vyr_shell::CommandCall& call, std::string text) {
  if (call.reply) call.reply(false, std::move(text));
}
// None: the reply null; a text: the failure.
void reply_outcome(vyr_shell::CommandCall& call, const std::optional<std::string>& failed) {
  if (failed)
    reply_error(call, *failed);
  else
    reply_ok(call, nullptr);
}

std::string bad_args(const vyr_shell::CommandCall& call, std::string_view key,
                     std::string_view why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, call.name, why);
}

// The arguments as an object; a call without arguments reads as an empty one.
std::optional<vj::Value> read_args(vyr_shell::CommandCall& call) {
  // Checked first, since a raw payload has no keys to look up.
  if (call.bytes_payload) {
    reply_error(call, fmt::format("command `{}` takes no raw bytes", call.name));
    return std::nullopt;
  }
  // Only an empty text counts as no arguments; the JSON text null is parsed and then refused as
  // not being an object.
  if (call.args_json.empty()) return vj::Value::object();
  auto parsed = vj::parse_json(call.args_json);
  if (!parsed || !parsed->is_object()) {
    reply_error(call, fmt::format("invalid args for command `{}`: not a JSON object", call.name));
    return std::nullopt;
  }
  return std::move(*parsed);
}

// The text `key` of `args`; none (answered) when missing or not a text.
std::optional<std::string> text_arg(vyr_shell::CommandCall& call, const vj::Value& args,
                                    std::string_view key) {
  const vj::Value* v = args.find(key);
  if (v == nullptr || !v->is_string()) {
    reply_error(call, bad_args(call, key, "expected a string"));
    return std::nullopt;
  }
  return v->as_string();
}

// Names match exactly, case included: "NorthEast" gives an edge, "northeast" gives none, and the
// caller reports the error.
std::optional<vyr_shell::ResizeEdge> edge_named(std::string_view name) {
  using E = vyr_shell::ResizeEdge;
  static constexpr std::array<std::pair<std::string_view, E>, 8> kEdges{{
      {"North", E::kNorth},
      {"NorthEast", E::kNorthEast},
      {"East", E::kEast},
      {"SouthEast", E::kSouthEast},
      {"South", E::kSouth},
      {"SouthWest", E::kSouthWest},
      {"West", E::kWest},
      {"NorthWest", E::kNorthWest},
  }};
  for (const auto& [n, e] : kEdges)
    if (n == name) return e;
  return std::nullopt;
}

std::string window_missing(const PluginContext& ctx) {
  return fmt::format("window {} not found", ctx.window_label);
}

// Runs one window operation on the context's own window; the page cannot name another. Returns
// false, with no reply sent, for an operation it does not know, and true once the call is
// answered.
bool window_call(vyr_shell::Shell& shell, const PluginContext& ctx, std::string_view op,
                 vyr_shell::CommandCall& call, const vj::Value& args) {
  const std::string& w = ctx.window_label;
  auto done = [&](bool ok) {
    if (ok)
      reply_ok(call, nullptr);
    else
      reply_error(call, window_missing(ctx));
  };
  // An empty optional from the shell means there is no such window, which differs from a window
  // whose answer is false.
  auto answer = [&](std::optional<bool> v) {
    if (v)
      reply_ok(call, *v);
    else
      reply_error(call, window_missing(ctx));
  };
  if (op == "is_maximized") {
    answer(shell.is_maximized(w));
  } else if (op == "is_focused") {
    answer(shell.is_focused(w));
  } else if (op == "minimize") {
    done(shell.minimize(w));
  } else if (op == "toggle_maximize" || op == "internal_toggle_maximize") {
    done(shell.toggle_maximize(w));
  } else if (op == "hide") {
    done(hide_or_minimize(shell, w));
  } else if (op == "destroy") {
    done(shell.destroy(w));
  } else if (op == "close") {
    // The window is checked up front because the close handler returns nothing that could report a
    // missing one.
    if (!shell.has_window(w)) {
      done(false);
    } else {
      // The answer goes out before the handler runs, as closing may take away the page that waits
      // for it.
      reply_ok(call, nullptr);
      if (ctx.close_window) ctx.close_window();
    }
  } else if (op == "start_dragging") {
    if (shell.begin_move_drag(w))
      reply_ok(call, nullptr);
    else
      reply_error(call, "no pointer button is held on the window");
  } else if (op == "start_resize_dragging") {
    const vj::Value* v = args.find("value");
    // A missing value, one that is not a text and an unknown direction all end as no edge and
    // share one error.
    auto edge = v != nullptr && v->is_string() ? edge_named(v->as_string()) : std::nullopt;
    if (!edge) {
      reply_error(call, bad_args(call, "value", "expected a resize direction"));
    } else if (shell.begin_resize_drag(w, *edge)) {
      reply_ok(call, nullptr);
    } else {
      reply_error(call, "no pointer button is held on the window");
    }
  } else {
    return false;
  }
  return true;
}

// A dialog call's `options`: `title`, `multiple` and `directory` (open), `defaultPath`
// (save) and `filters`; keys left out or null keep their defaults. A mistyped key is an error
// rather than a dialog that quietly differs from the one asked for.
std::expected<vyr_shell::FileDialog, std::string> read_dialog(const vyr_shell::CommandCall& call,
                                                              const vj::Value& args, bool save) {
  vyr_shell::FileDialog d;
  d.save = save;
  const vj::Value* options = args.find("options");
  // Without options the dialog keeps its defaults, apart from whether it saves or opens.
  if (options == nullptr || options->is_null()) return d;
  if (!options->is_object())
    return std::unexpected(bad_args(call, "options", "expected an object"));
  // The returned text is an error; an empty optional means success, including a key that is absent
  // or null and leaves the default alone.
  auto text = [&](std::string_view key, std::string& into) -> std::optional<std::string> {
    const vj::Value* v = options->find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_string()) return bad_args(call, "options", fmt::format("`{}` is not a string", key));
    into = v->as_string();
    return std::nullopt;
  };
  auto flag = [&](std::string_view key, bool& into) -> std::optional<std::string> {
    const vj::Value* v = options->find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_bool()) return bad_args(call, "options", fmt::format("`{}` is not a bool", key));
    into = v->as_bool();
    return std::nullopt;
  };
  // All four readers run, in the order written, before the loop looks at any result. With several
  // mistyped keys the first in this order is reported, so a bad title wins over a bad multiple.
  for (auto failed : {text("title", d.title), flag("multiple", d.multiple),
                      flag("directory", d.directory), text("defaultPath", d.default_path)})
    if (failed) return std::unexpected(*failed);
  // Cleared only after the type checks, so a save call with a mistyped flag is still refused,
  // although the flags have no effect on it.
  if (save) d.multiple = d.directory = false;
  const vj::Value* filters = options->find("filters");
  if (filters == nullptr || filters->is_null()) return d;
  auto bad_filters = [&] {
    return std::unexpected(
        bad_args(call, "options", "`filters` is not a list of {name, extensions} with texts"));
  };
  if (!filters->is_array()) return bad_filters();
  for (const auto& f : filters->as_array()) {
    // An entry that is not an object yields two null pointers and so falls into the same refusal
    // as one with missing keys.
    const vj::Value* name = f.is_object() ? f.find("name") : nullptr;
    const vj::Value* exts = f.is_object() ? f.find("extensions") : nullptr;
    if (name == nullptr || !name->is_string() || exts == nullptr || !exts->is_array())
      return bad_filters();
    vyr_shell::FileFilter filter{name->as_string(), {}};
    for (const auto& e : exts->as_array()) {
      // An extension is a name part, never a path or a pattern of its own.
      if (!e.is_string() || e.as_string().empty() ||
          e.as_string().find_first_of("/\\") != std::string::npos)
        return bad_filters();
      std::string ext = e.as_string();
      // One leading dot is dropped, so ".png" and "png" both give "png"; inner dots stay, as in
      // "tar.gz".
      if (ext.starts_with('.')) ext.erase(0, 1);
      filter.extensions.push_back(std::move(ext));
    }
    d.filters.push_back(std::move(filter));
  }
  return d;
}

bool dialog_call(vyr_shell::Shell& shell, std::string_view op, vyr_shell::CommandCall& call,
                 const vj::Value& args) {
  bool save = op == "save";
  // Returns before anything is read or answered, leaving an unknown operation to the caller.
  if (!save && op != "open") return false;
  auto dialog = read_dialog(call, args, save);
  if (!dialog) {
    reply_error(call, std::move(dialog.error()));
    return true;
  }
  auto chosen = shell.choose_files(*dialog);
  // No result and an empty list look the same to the page: a successful null, not an error.
  if (!chosen || chosen->empty()) {
    reply_ok(call, nullptr);
    return true;
  }
  // The shape of the answer follows the request, not the number of files: with multiple set, one
  // chosen file still arrives as a list of one, otherwise as a plain text.
  if (dialog->multiple) {
    vj::Value list = vj::Value::Array{};
    for (auto& path : *chosen) list.push_back(std::move(path));
    reply_ok(call, list);
  } else {
    reply_ok(call, chosen->front());
  }
  return true;
}

}  // namespace

bool is_external_link(std::string_view url) {
  auto lower_starts = [&](std::string_view scheme) {
    if (url.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
      char c = url[i];
      // Only the link's letters are folded, so the schemes passed in must be written in lower
      // case.
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
      if (c != scheme[i]) return false;
    }
    return true;
  };
  return lower_starts("http://") || lower_starts("https://") || lower_starts("mailto:") ||
         lower_starts("tel:");
}

bool handle_plugin_call(vyr_shell::Shell& shell, const PluginContext& ctx,
                        vyr_shell::CommandCall& call) {
  // Comes before the name is looked at, so it covers names without the plugin prefix too; a
  // refused one is answered here and reported as handled.
  if (auto allowed =
          context::check_command(ctx.grants, call.name, ctx.window_label, context::Origin::Local);
      !allowed) {
    reply_error(call, allowed.error().render());
    return true;
  }
  // The name, module and operation are views into the call's name, which must stay unchanged while
  // they are used.
  std::string_view name = call.name;
  if (!name.starts_with(kPrefix)) return false;
  name.remove_prefix(kPrefix.size());
  // Splits at the first bar: "plugin:window|close" gives module "window" and operation "close".
  auto bar = name.find('|');
  if (bar == std::string_view::npos) return false;
  std::string_view module = name.substr(0, bar);
  std::string_view op = name.substr(bar + 1);

  // Read before the operation is known to exist, so malformed arguments are reported even for an
  // unknown one.
  auto args = read_args(call);
  if (!args) return true;

  if (module == "window") return window_call(shell, ctx, op, call, *args);
  if (module == "dialog") return dialog_call(shell, op, call, *args);
  if (module == "clipboard-manager" && op == "write_text") {
    if (auto text = text_arg(call, *args, "text"))
      reply_outcome(call, shell.clipboard_write_text(std::move(*text)));
    return true;
  }
  if (module == "clipboard-manager" && op == "read_text") {
    auto text = shell.clipboard_read_text();
    if (text)
      reply_ok(call, std::move(*text));
    else
      reply_error(call, std::move(text.error()));
    return true;
  }
  if (module == "shell" && op == "open") {
    auto url = text_arg(call, *args, "path");
    if (!url) return true;
    // Other kinds of link, such as file paths, are answered with an error and never reach the
    // shell's opener.
    if (!is_external_link(*url)) {
      reply_error(call, "only http, https, mailto and tel links can be opened");
      return true;
    }
    reply_outcome(call, shell.open_external(std::move(*url)));
    return true;
  }
  if (module == "app" && op == "version") {
    reply_ok(call, ctx.version);
    return true;
  }
  // Desktop notifications need no permission here.
  if (module == "notification" && op == "is_permission_granted") {
    reply_ok(call, true);
    return true;
  }
  if (module == "process" && op == "restart") {
    // No answer: the process ends and starts again.
    shell.request_restart();
    shell.exit(0);
    return true;
  }
  if (module == "updater" && (op == "check" || op == "download_and_install")) {
    // Both updater operations get the same fixed error, so the page receives an answer instead of
    // an unknown command.
    reply_error(call, std::string(kUpdaterUnavailable));
    return true;
  }
  // An unknown module or operation; the reply is still in the call for whoever handles it next.
  return false;
}

}  // namespace vyr_desktop
