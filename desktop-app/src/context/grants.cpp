/*
 * Builds permission catalogues from constant command lists, resolves a constant list of granted
 * permissions against them, and decides from the result whether a window may call a command.
 * permission_catalogs turns command names into allow and deny entries plus a default group per
 * catalogue. resolve_grant_table passes the granted names to grant, which follows groups down to
 * single entries and files their commands under "plugin:" keys. check_command needs just that
 * finished table, so the catalogues can be dropped once it is resolved. Permission identifiers are
 * spelled with dashes, while command keys keep their underscores.
 */
#include "context/grants.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace vyr_desktop::context {
namespace {

using Names = std::vector<std::string_view>;

// The views point at string literals, so they stay valid after the definition list is gone.
// Commands of both lists get the same pair of entries; being in the first list is what puts the
// allow half into the default group.
struct CatalogDef {
  std::string_view key;
  Names default_commands;  // in default-group member order
  Names other_commands;    // the rest of the catalogue's commands
};

// Commands of each catalogue; the first list is the default group. Commands
// that only the shell uses (the version report of the shell itself) carry
// our shell's own names.
std::vector<CatalogDef> catalog_definitions() {
  // Moving a name from a second list to a first one widens what the page may call wherever that
  // default group is granted. "core:default" reaches "core:window", so "show" in its first list
  // would open "plugin:window|show" to "main". The clipboard's default group is empty, which is
  // why its two granted commands are named singly in the grant list.
  return {
      {"clipboard-manager",
       {},
       {"read_text", "write_text", "clear", "read_image", "write_image", "write_html"}},
      {"core:app",
       {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener",
        "remove_listener", "supports_multiple_windows"},
       {"app_show", "app_hide", "default_window_icon", "set_app_theme", "set_dock_visibility",
        "fetch_data_store_identifiers", "remove_data_store"}},
      {"core:event", {"listen", "unlisten", "emit", "emit_to"}, {}},
      {"core:image", {"new", "from_bytes", "from_path", "rgba", "size"}, {}},
      {"core:menu",
       {"new",
        "append",
        "prepend",
        "insert",
        "remove",
        "remove_at",
        "items",
        "get",
        "popup",
        "create_default",
        "set_as_app_menu",
        "set_as_window_menu",
        "text",
        "set_text",
        "is_enabled",
        "set_enabled",
        "set_accelerator",
        "set_as_windows_menu_for_nsapp",
        "set_as_help_menu_for_nsapp",
        "is_checked",
        "set_checked",
        "set_icon"},
       {}},
      {"core:path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
        "is_absolute"},
       {}},
      {"core:resources", {"close"}, {}},
      {"core:tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
        "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
        "set_show_menu_on_left_click"},
       {}},
      {"core:webview",
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
       {"create_webview", "create_webview_window", "webview_close", "set_webview_size",
        "set_webview_position", "set_webview_focus", "set_webview_zoom",
        "set_webview_background_color", "webview_hide", "webview_show", "print", "reparent",
        "clear_all_browsing_data", "set_webview_auto_resize"}},
      {"core:window",
       {"get_all_windows",    "scale_factor",
        "inner_position",     "outer_position",
        "inner_size",         "outer_size",
        "is_fullscreen",      "is_minimized",
        "is_maximized",       "is_focused",
        "is_decorated",       "is_resizable",
        "is_maximizable",     "is_minimizable",
        "is_closable",        "is_visible",
        "is_enabled",         "title",
        "current_monitor",    "primary_monitor",
        "monitor_from_point", "available_monitors",
        "cursor_position",    "theme",
        "is_always_on_top",   "activity_name",
        "scene_identifier",   "internal_toggle_maximize"},
       {"close",
        "destroy",
        "hide",
        "minimize",
        "start_dragging",
        "start_resize_dragging",
        "toggle_maximize",
        "show",
        "set_focus",
        "unminimize",
        "maximize",
        "unmaximize",
        "center",
        "create",
        "request_user_attention",
        "set_resizable",
        "set_maximizable",
        "set_minimizable",
        "set_closable",
        "set_title",
        "set_decorations",
        "set_shadow",
        "set_effects",
        "set_always_on_top",
        "set_always_on_bottom",
        "set_visible_on_all_workspaces",
        "set_content_protected",
        "set_size",
        "set_min_size",
        "set_max_size",
        "set_size_constraints",
        "set_position",
        "set_fullscreen",
        "set_simple_fullscreen",
        "set_skip_taskbar",
        "set_cursor_grab",
        "set_cursor_visible",
        "set_cursor_icon",
        "set_cursor_position",
        "set_ignore_cursor_events",
        "set_icon",
        "set_progress_bar",
        "set_badge_count",
        "set_overlay_icon",
        "set_badge_label",
        "set_title_bar_style",
        "set_theme",
        "set_background_color",
        "set_enabled",
        "set_focusable"}},
      {"notification",
       {"is_permission_granted", "request_permission", "notify", "register_action_types",
        "register_listener", "cancel", "get_pending", "remove_active", "get_active",
        "check_permissions", "show", "batch", "list_channels", "delete_channel", "create_channel",
        "permission_state"},
       {}},
      {"process", {"exit", "restart"}, {}},
      {"shell", {"open"}, {"execute", "spawn", "kill", "stdin_write"}},
      {"updater", {"check", "download", "install", "download_and_install"}, {}},
      {"window-state", {"filename", "restore_state", "save_window_state"}, {}},
  };
}

// Used for permission identifiers alone: "read_text" gives "read-text". The command must keep its
// underscores, because check_command looks it up by its exact spelling.
std::string entry_suffix(std::string_view command) {
  std::string s(command);
  std::ranges::replace(s, '_', '-');
  return s;
}

// The name shapes the identifiers and the command is what they allow or deny, so the two may
// differ: "ask" with "message" gives "allow-ask" and "deny-ask", both about "message". A name
// added twice replaces its earlier pair instead of adding to it.
void add_pair(PermissionCatalog& catalog, std::string_view name, std::string_view command) {
  auto allow = "allow-" + entry_suffix(name);
  auto deny = "deny-" + entry_suffix(name);
  catalog.entries[allow] = {allow, {std::string(command)}, {}, std::nullopt, std::nullopt};
  catalog.entries[deny] = {deny, {}, {std::string(command)}, std::nullopt, std::nullopt};
}

// "core:window" becomes "window", while "window-state" has no such prefix and passes unchanged.
std::string module_name(std::string_view catalog_key) {
  constexpr std::string_view kCore = "core:";
  if (catalog_key.starts_with(kCore)) catalog_key.remove_prefix(kCore.size());
  return std::string(catalog_key);
}

// Granted permissions of window "main", as "catalogue:identifier".
constexpr std::array kGranted = {
    "core:default",
    "core:app:allow-version",
    "core:window:allow-close",
    "core:window:allow-destroy",
    "core:window:allow-hide",
    "core:window:allow-minimize",
    "core:window:allow-start-dragging",
    "core:window:allow-start-resize-dragging",
    "core:window:allow-toggle-maximize",
    "core:window:allow-is-maximized",
    "clipboard-manager:allow-read-text",
    "clipboard-manager:allow-write-text",
    "dialog:allow-open",
    "dialog:allow-save",
    "notification:default",
    "process:default",
    "shell:allow-open",
    "updater:default",
};

// Splits "core:window:allow-close" at its last colon.
std::pair<std::string_view, std::string_view> split_permission(std::string_view name) {
  // Core keys hold a colon themselves, so splitting at the first one would cut
  // "core:window:allow-close" after "core". Without a colon both halves are the whole name, since
  // npos + 1 wraps to 0. The returned views share the storage of `name`, which must outlive them.
  auto colon = name.rfind(':');
  return {name.substr(0, colon), name.substr(colon + 1)};
}

// Adds to `table` what one permission allows, calling itself for the members of a default group.
// "core:default" leads to "core:window:default", that to "core:window:allow-title", and that to
// the key "plugin:window|title". Groups must not lead back to themselves, as nothing here stops
// such a loop.
void grant(const PermissionCatalogs& catalogs, std::string_view permission, GrantTable& table) {
  auto [catalog_key, identifier] = split_permission(permission);
  auto catalog = catalogs.find(std::string(catalog_key));
  // The grant list is constant and checked by the tests against these catalogues.
  if (catalog == catalogs.end()) return;
  const auto& cat = catalog->second;
  if (cat.default_group && identifier == cat.default_group->identifier) {
    // Members are local identifiers, or full names for the groups of "core".
    for (const auto& member : cat.default_group->members)
      grant(catalogs,
            member.find(':') == std::string::npos ? fmt::format("{}:{}", catalog_key, member)
                                                  : member,
            table);
    return;
  }
  // An identifier the catalogue lacks adds nothing and reports nothing, so a misspelt grant shows
  // up later as a refused command.
  auto entry = cat.entries.find(std::string(identifier));
  if (entry == cat.entries.end()) return;
  // A deny entry has an empty allowed list, so naming one in the grant list leaves the table
  // unchanged.
  for (const auto& command : entry->second.allowed_commands) {
    auto key = fmt::format("plugin:{}|{}", module_name(catalog_key), command);
    // Appends without looking for an equal grant. "core:app:allow-version" is also a member of the
    // default group, so "plugin:app|version" ends with two grants; check_command stops at the
    // first that fits, so the second does no harm.
    table.allowed[key].push_back(CommandGrant{std::nullopt, {"main"}, {}, Origin::Local});
  }
}

}  // namespace

PermissionCatalogs permission_catalogs() {
  PermissionCatalogs catalogs;
  for (const auto& catalog_def : catalog_definitions()) {
    PermissionCatalog catalog;
    // The group is made even when the catalogue has no default commands; granting it then adds
    // nothing, as with the clipboard.
    PermissionGroup group{"default", "", {}};
    for (auto command : catalog_def.default_commands) {
      add_pair(catalog, command, command);
      group.members.push_back("allow-" + entry_suffix(command));
    }
    for (auto command : catalog_def.other_commands) add_pair(catalog, command, command);
    catalog.default_group = std::move(group);
    catalogs.emplace(std::string(catalog_def.key), std::move(catalog));
  }
  // The dialog's ask, confirm and message entries all name its one `message` command.
  PermissionCatalog dialog;
  for (auto name : {"ask", "confirm", "message"}) add_pair(dialog, name, "message");
  add_pair(dialog, "open", "open");
  add_pair(dialog, "save", "save");
  dialog.default_group =
      PermissionGroup{"default", "", {"allow-message", "allow-save", "allow-open"}};
  catalogs.emplace("dialog", std::move(dialog));

  // "core" has no entries of its own. Its members are full names with colons, which tells grant to
  // use them as they are instead of putting "core:" in front.
  PermissionGroup core_default{
      "default",
      "",
      {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
       "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
       "core:tray:default"}};
  catalogs.emplace("core", PermissionCatalog{std::move(core_default), {}, {}});
  return catalogs;
}

GrantTable resolve_grant_table(const PermissionCatalogs& catalogs) {
  GrantTable table;
  for (auto permission : kGranted) grant(catalogs, permission, table);
  return table;
}

bool glob_matches(std::string_view pattern, std::string_view text) {
  // `star` is the position of the latest star in the pattern and `mark` the text position where
  // its run currently ends. npos means no star has been met, so a mismatch is final.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // The star's run starts out empty, so the rest of the pattern is first tried right here.
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // Lets the latest star take one more character and retries what follows it. For "m*n" on
      // "main" the run grows from "" to "a" to "ai", after which "n" fits the last character.
      // Earlier stars need no retry, since a longer run of the latest one covers the same ground.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // With the text used up, what is left of the pattern must be stars: "main*" fits "main", "main?"
  // does not.
  return p == pattern.size();
}

vyr_core::Result<> check_command(const GrantTable& table, std::string_view command,
                                 std::string_view window_label, Origin origin) {
  // One text serves all causes of refusal, so a caller cannot tell an unknown command from a wrong
  // window or origin.
  auto refuse = [&] {
    return std::unexpected(vyr_core::Error(fmt::format("Command {} not allowed by ACL", command)));
  };
  if (!command.starts_with("plugin:")) {
    // Commands without the prefix depend on the origin and this flag, not on the window label.
    // Setting the flag refuses them all, since there is no lookup for them.
    if (!table.application_permissions && origin == Origin::Local) return {};
    return refuse();
  }
  auto found = table.allowed.find(std::string(command));
  if (found == table.allowed.end()) return refuse();
  // One grant is enough, but its origin and one of its window patterns must both fit; a match on
  // origin in one grant and on window in another does not count.
  for (const auto& g : found->second) {
    if (g.origin != origin) continue;
    if (std::ranges::any_of(g.windows,
                            [&](const auto& w) { return glob_matches(w, window_label); }))
      return {};
  }
  return refuse();
}

}  // namespace vyr_desktop::context
