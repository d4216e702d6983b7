/*
 * Pins the permission catalogues, the resolved grant table, the decisions of check_command and the
 * glob matcher to fixed expectations. The tests build their own catalogues and table from the
 * constant data, so they share no state and can run in any order. Many of the numbers are exact
 * totals, so adding a command or a grant means updating them here too.
 */
#include "context/grants.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vyr_desktop::context {
namespace {

// Checks the shape that grant relies on: map keys equal to identifiers, one command per entry, and
// a default group in each catalogue.
TEST(PermissionCatalogs, CountsAndPairRules) {
  auto catalogs = permission_catalogs();
  // Together with the 17 names looked up below, this size rules out a catalogue the list does not
  // mention.
  ASSERT_EQ(catalogs.size(), 17u);
  // Entries come in pairs, so these are twice the number of names: "core:window" has 28 default
  // and 50 other commands, which makes 156.
  const std::pair<const char*, std::size_t> counts[] = {
      {"clipboard-manager", 12}, {"core", 0},          {"core:app", 30},     {"core:event", 8},
      {"core:image", 10},        {"core:menu", 44},    {"core:path", 16},    {"core:resources", 2},
      {"core:tray", 24},         {"core:webview", 36}, {"core:window", 156}, {"dialog", 10},
      {"notification", 32},      {"process", 4},       {"shell", 10},        {"updater", 8},
      {"window-state", 6}};
  std::size_t total = 0;
  for (auto [key, n] : counts) {
    ASSERT_TRUE(catalogs.contains(key)) << key;
    const auto& cat = catalogs.at(key);
    EXPECT_EQ(cat.entries.size(), n) << key;
    total += cat.entries.size();
    ASSERT_TRUE(cat.default_group) << key;
    EXPECT_EQ(cat.default_group->identifier, "default");
    EXPECT_TRUE(cat.groups.empty());
    for (const auto& [id, entry] : cat.entries) {
      EXPECT_EQ(id, entry.identifier);
      EXPECT_EQ(entry.allowed_commands.size() + entry.denied_commands.size(), 1u) << id;
      auto command =
          entry.allowed_commands.empty() ? entry.denied_commands[0] : entry.allowed_commands[0];
      // Swaps the prefix to find the opposite entry; 6 and 5 are the lengths of "allow-" and
      // "deny-".
      std::string twin =
          id.starts_with("allow-") ? "deny-" + id.substr(6) : "allow-" + id.substr(5);
      EXPECT_TRUE(cat.entries.contains(twin)) << id;
      // The dialog is left out because "allow-ask" and "allow-confirm" both carry the command
      // "message", so their identifiers do not end with it.
      if (key != std::string("dialog")) {
        std::replace(command.begin(), command.end(), '_', '-');
        EXPECT_TRUE(id.ends_with(command)) << id;
      }
    }
    // Members of "core" are the names of other groups, such as "core:path:default", and so lack
    // the prefix.
    if (key != std::string("core")) {
      for (const auto& m : cat.default_group->members) EXPECT_TRUE(m.starts_with("allow-")) << m;
    }
  }
  EXPECT_EQ(total, 408u);
  for (auto id : {"allow-ask", "allow-confirm", "allow-message"})
    EXPECT_EQ(catalogs.at("dialog").entries.at(id).allowed_commands,
              std::vector<std::string>{"message"});
  EXPECT_EQ(catalogs.at("core").default_group->members.front(), "core:path:default");
}

TEST(GrantTable, KeysGrantsAndDoubles) {
  auto table = resolve_grant_table(permission_catalogs());
  std::size_t grants = 0;
  for (const auto& [key, list] : table.allowed) {
    grants += list.size();
    for (const auto& g : list) {
      EXPECT_EQ(g.windows, std::vector<std::string>{"main"});
      EXPECT_TRUE(g.webviews.empty());
      EXPECT_EQ(g.origin, Origin::Local);
      EXPECT_FALSE(g.scope);
    }
  }
  // The core default groups give 92 keys, the singly granted window commands 7 more, and the
  // remaining grants 27. The two extra grants below belong to commands reached both through a
  // default group and by name.
  EXPECT_EQ(table.allowed.size(), 126u);
  EXPECT_EQ(grants, 128u);
  EXPECT_EQ(table.allowed.at("plugin:app|version").size(), 2u);
  EXPECT_EQ(table.allowed.at("plugin:window|is_maximized").size(), 2u);
  EXPECT_TRUE(table.denied.empty());
  EXPECT_FALSE(table.application_permissions);
  // The prefixes passed in end with the bar so that "plugin:window|" does not count keys of
  // "plugin:window-state|".
  auto prefix = [&](std::string_view p) {
    return std::ranges::count_if(table.allowed,
                                 [&](const auto& kv) { return kv.first.starts_with(p); });
  };
  // 28 from the default group plus 7 granted by name; "is_maximized" is in both and counts once.
  EXPECT_EQ(prefix("plugin:window|"), 35);
  EXPECT_EQ(prefix("plugin:menu|"), 22);
  EXPECT_EQ(prefix("plugin:notification|"), 16);
  EXPECT_EQ(prefix("plugin:window-state|"), 0);
}

TEST(GrantCheck, AllowsAndRefusesWithTheAclText) {
  auto table = resolve_grant_table(permission_catalogs());
  struct Case {
    const char* command;
    const char* window;
    Origin origin;
    bool allowed;
  };
  // Refused rows cover commands that are in a catalogue but not granted, such as "show", and
  // granted ones with the wrong window, origin or letter case. "list_chats" has no prefix, so its
  // origin alone decides.
  const Case cases[] = {
      {"plugin:window|close", "main", Origin::Local, true},
      {"plugin:window|minimize", "main", Origin::Local, true},
      {"plugin:window|toggle_maximize", "main", Origin::Local, true},
      {"plugin:window|start_resize_dragging", "main", Origin::Local, true},
      {"plugin:window|show", "main", Origin::Local, false},
      {"plugin:window|set_focus", "main", Origin::Local, false},
      {"plugin:window|unminimize", "main", Origin::Local, false},
      {"plugin:window|maximize", "main", Origin::Local, false},
      {"plugin:clipboard-manager|write_text", "main", Origin::Local, true},
      {"plugin:clipboard-manager|read_text", "main", Origin::Local, true},
      {"plugin:clipboard-manager|write_image", "main", Origin::Local, false},
      {"plugin:clipboard-manager|clear", "main", Origin::Local, false},
      {"plugin:dialog|open", "main", Origin::Local, true},
      {"plugin:dialog|message", "main", Origin::Local, false},
      {"plugin:shell|open", "main", Origin::Local, true},
      {"plugin:shell|execute", "main", Origin::Local, false},
      {"plugin:window-state|restore_state", "main", Origin::Local, false},
      {"plugin:updater|check", "main", Origin::Local, true},
      {"plugin:process|restart", "main", Origin::Local, true},
      {"plugin:window|close", "other", Origin::Local, false},
      {"plugin:window|close", "Main", Origin::Local, false},
      {"plugin:window|close", "main", Origin::Remote, false},
      {"plugin:WINDOW|close", "main", Origin::Local, false},
      {"list_chats", "main", Origin::Local, true},
      {"list_chats", "main", Origin::Remote, false},
  };
  for (const auto& c : cases) {
    auto r = check_command(table, c.command, c.window, c.origin);
    EXPECT_EQ(r.has_value(), c.allowed) << c.command << " from " << c.window;
    if (!r) {
      EXPECT_EQ(r.error().render(), std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
}

// "main2" leaves text over once the pattern is used up, and the empty pattern fails on the first
// character. The star against empty text skips the matching loop and tests the handling of
// leftover stars.
TEST(Glob, Patterns) {
  EXPECT_TRUE(glob_matches("main", "main"));
  EXPECT_FALSE(glob_matches("main", "main2"));
  EXPECT_TRUE(glob_matches("m*", "main"));
  EXPECT_TRUE(glob_matches("m?in", "main"));
  EXPECT_FALSE(glob_matches("", "main"));
  EXPECT_TRUE(glob_matches("*", ""));
}

}  // namespace
}  // namespace vyr_desktop::context
