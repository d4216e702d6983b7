// The real desktop binary against a stand-in tray host: this test owns the watcher name on
// the private session bus, takes the item's registration, reads its title and menu the way
// a host does and clicks "Quit" through the menu protocol.
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_process.h"
#include "temp_dir.h"

namespace {

using vyr_desktop::testing::end_by_pid;
using vyr_desktop::testing::spin_until;
using vyr_desktop::testing::start_desktop;
using vyr_desktop::testing::wait_exit;

// The interface this test answers for as the tray host. GDBus checks incoming calls against it
// before a handler runs, so on_call sees only these two methods, each with one string argument,
// and on_property only these three reads.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)";

// Filled by on_call through the user-data pointer given at registration. An empty item_path means
// that no item has registered yet.
struct Watcher {
  std::string item_sender;
  std::string item_path;
};

// GDBus delivers this on the main context of the thread that registered the object, so it runs
// only while that context is iterated.
void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
  auto* w = static_cast<Watcher*>(data);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* path = nullptr;
    g_variant_get(params, "(&s)", &path);
    // The sender is the caller's unique bus name, so later calls reach the very connection that
    // registered. Both strings belong to GDBus and are copied here, as they may not outlive the
    // call.
    w->item_sender = sender;
    w->item_path = path;
  }
  // A null value sends an empty reply, which fits methods without out arguments. Without a reply
  // the caller would wait until its call timed out.
  g_dbus_method_invocation_return_value(inv, nullptr);
}

// Each value must have the type the XML declares: "b", "i" or, for what is left, "as".
GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                      GError**, gpointer) {
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  return g_variant_new_strv(nullptr, 0);
}

// The labels and ids of the menu's top-level items.
std::vector<std::pair<int, std::string>> menu_items(GDBusConnection* bus, const Watcher& w,
                                                    const std::string& menu_path) {
  // Asks from item 0, the root, at depth -1, the whole tree; the null builder makes an empty name
  // list, which asks for every property. The reply holds a revision and then the root as id,
  // properties and children, hence child 1 here and child 2 of that below.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, w.item_sender.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(iias)", 0, -1, nullptr), G_VARIANT_TYPE("(u(ia{sv}av))"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  std::vector<std::pair<int, std::string>> out;
  // A failed call gives an empty list, so a caller can poll while the menu is not there yet.
  if (reply == nullptr) return out;
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // The children are an array of variants, so each has to be unboxed before its fields can be
    // read.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    // The "@" form hands out a new reference to the properties, released below; the null skips the
    // item's own children.
    g_variant_get(child, "(i@a{sv}@av)", &id, &props, nullptr);
    const gchar* label = nullptr;
    // The label is borrowed from props and must be copied before the unref. An item without a
    // label is left out.
    if (g_variant_lookup(props, "label", "&s", &label)) out.emplace_back(id, label);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return out;
}

std::string string_property(GDBusConnection* bus, const Watcher& w, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, w.item_sender.c_str(), w.item_path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  // Failures come back as text, so a failed comparison in the test shows what went wrong.
  if (reply == nullptr) return "<no reply>";
  GVariant* v = nullptr;
  g_variant_get(reply, "(v)", &v);
  // An object path is accepted beside a string because "Menu" holds a path while "Title" is plain
  // text. The characters belong to v, so they are copied before it is released.
  std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
                            g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                        ? g_variant_get_string(v, nullptr)
                        : "<not a string>";
  g_variant_unref(v);
  g_variant_unref(reply);
  return out;
}

TEST(Tray, RegistersWithTheHostShowsItsMenuAndQuitEndsTheProcess) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr) << "the test runs on a private session bus";
  Watcher watcher;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  GDBusInterfaceVTable vtable{on_call, on_property, nullptr, {}};
  // The object is exported before the name is requested, so whoever sees the name appear can
  // already call it.
  guint object = g_dbus_connection_register_object(
      bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, &watcher, nullptr, nullptr);
  bool owned = false;
  guint name = g_bus_own_name_on_connection(
      bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, gpointer d) { *static_cast<bool*>(d) = true; }, nullptr,
      &owned, nullptr);
  // The desktop starts only once the name is held, so it finds a watcher from the beginning.
  ASSERT_TRUE(spin_until([&] { return owned; }, std::chrono::seconds(60)));

  vyr_core::testing::TempDir home;
  pid_t pid = start_desktop(home.path(), {});
  bool registered =
      spin_until([&] { return !watcher.item_path.empty(); }, std::chrono::seconds(60));
  // A failed ASSERT returns from the test at once, so the process has to be ended first.
  if (!registered) end_by_pid(pid);
  ASSERT_TRUE(registered) << "the item never registered";

  EXPECT_EQ(string_property(bus, watcher, "Title"), "Vyr");
  std::string menu = string_property(bus, watcher, "Menu");
  std::vector<std::pair<int, std::string>> items;
  // The menu is exported a moment after the item.
  spin_until([&] { return (items = menu_items(bus, watcher, menu)).size() == 2; },
             std::chrono::seconds(60));
  ASSERT_EQ(items.size(), 2u) << "menu at " << menu;
  EXPECT_EQ(items[0].second, "Show Vyr");
  EXPECT_EQ(items[1].second, "Quit");

  // Item ids are the application's choice, so the click uses the id read from the layout, not a
  // position.
  g_dbus_connection_call_sync(
      bus, watcher.item_sender.c_str(), menu.c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", items[1].first, "clicked", g_variant_new_int32(0), 0u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  // An empty result means that the process outlived the wait; it is then ended, and the comparison
  // with 0 fails.
  auto code = wait_exit(pid, std::chrono::seconds(60));
  if (!code) end_by_pid(pid);
  EXPECT_EQ(code, 0);

  g_bus_unown_name(name);
  g_dbus_connection_unregister_object(bus, object);
  g_dbus_node_info_unref(info);
  g_object_unref(bus);
}

TEST(Tray, WithoutASessionBusTheAppRunsWithoutOne) {
  vyr_core::testing::TempDir home;
  // No socket exists at this address, so connecting to the session bus fails.
  pid_t pid = start_desktop(home.path(), {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"});
  auto identity = home.path() / "share" / "com.vyr.desktop" / "vyr" / "identity.json";
  std::optional<int> early;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Stops at the file, an early exit or the deadline; wait_exit also paces the loop at up to 100
  // ms a turn.
  while (!std::filesystem::exists(identity) && !early && std::chrono::steady_clock::now() < end)
    early = wait_exit(pid, std::chrono::milliseconds(100));
  ASSERT_FALSE(early) << "exited with " << *early;
  ASSERT_TRUE(std::filesystem::exists(identity)) << "set-up did not run";
  // Set-up done without a tray; the window still runs.
  EXPECT_EQ(wait_exit(pid, std::chrono::seconds(2)), std::nullopt);
  end_by_pid(pid);
}

}  // namespace
