#pragma once
// The shell operations the page may call: the permission catalogues of the
// shell's core modules and plug-ins, and the grant table resolved from what
// the application grants its window "main".
//
// A command key is "plugin:" + module + "|" + command; a core module's name
// is its catalogue key without "core:". The application's own commands (no
// "plugin:" prefix) are outside the table.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"

namespace vyr_desktop::context {

struct PermissionGroup {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;  // permission identifiers, in order
};

// One permission: allows or denies exactly one command here; the optional
// parts are kept for the shell's record shape and are empty in every entry.
struct PermissionEntry {
  std::string identifier;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::string> description;
  std::optional<std::uint64_t> version;
};

struct PermissionCatalog {
  std::optional<PermissionGroup> default_group;
  std::map<std::string, PermissionEntry> entries;
  std::map<std::string, PermissionGroup> groups;  // empty in every catalogue
};

// Keyed and ordered by catalogue key ("clipboard-manager", "core", "core:app", ...).
using PermissionCatalogs = std::map<std::string, PermissionCatalog>;

enum class Origin { Local, Remote };

struct CommandGrant {
  std::optional<std::uint64_t> scope;
  std::vector<std::string> windows;   // glob patterns over the window label
  std::vector<std::string> webviews;  // empty in every grant
  Origin origin = Origin::Local;
};

struct GrantTable {
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
  bool application_permissions = false;
};

// The 17 catalogues (408 entries). Built from constant data on every call.
PermissionCatalogs permission_catalogs();

// What the application grants, resolved against `catalogs`. A command that
// two granted permissions allow holds two identical grants.
GrantTable resolve_grant_table(const PermissionCatalogs& catalogs);

// Whether the page in window `window_label` may call `command`. Refusal text:
// "Command <command> not allowed by ACL".
vyr_core::Result<> check_command(const GrantTable& table, std::string_view command,
                                 std::string_view window_label, Origin origin);

// Glob match of a window pattern: "*" any run, "?" one character.
bool glob_matches(std::string_view pattern, std::string_view text);

}  // namespace vyr_desktop::context
