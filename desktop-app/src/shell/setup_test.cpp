/*
 * Exercises setup_app on real temporary folders with a fake shell, together with the profile
 * helpers it relies on for the clock and the Pear seed. TestApp runs a start from planted
 * settings, preferences and files, after which the tests inspect the state, the logs, the tray and
 * the window. FailingSetup calls setup_app directly, so that a refused start can be examined
 * through its error.
 */
#include "shell/setup.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/profile_state.h"
#include "file_modes.h"
#include "harness.h"
#include "records/chat_event.h"
#include "storage/eventlog.h"
#include "sync/sync_stack.h"
#include "temp_dir.h"
#include "wall_clock.h"

namespace vyr_desktop {
namespace {

using testing::FakeShell;
using testing::TestApp;
using vc::testing::read_text;
using vc::testing::TempDir;
using vc::testing::write_text;
constexpr auto kInfo = vc::log::Level::info;

// The status is read inside a coroutine because its lock is awaited. The shared value is passed by
// value as a parameter, so the coroutine frame holds its own handle. The "?" fallback cannot be
// mistaken for a real status such as "stopped".
std::string read_status(TestApp& app) {
  auto r = app.runtime().block_on([](Shared<std::string> s) -> boost::asio::awaitable<std::string> {
    auto g = co_await s->read();
    co_return *g;
  }(app.state()->server_status));
  return r ? *r : "?";
}

// An empty profile must start without running sync, and setup must say so in the log for both the
// advertising and the stack.
TEST(Setup, CleanDirectoryStartsWithSyncOff) {
  TestApp app;
  ASSERT_TRUE(app.state());
  const auto& s = *app.state();
  EXPECT_TRUE(std::filesystem::exists(app.data_dir() / "identity.json"));
  EXPECT_EQ(s.device_id.size(), 36u);
  // With no stored events there is nothing to seed the clock from, so it has no last value.
  EXPECT_FALSE(s.clock->last().has_value());
  EXPECT_FALSE(sync_stack_running(s));
  EXPECT_EQ(read_status(app), "stopped");
  auto info = app.logs().texts("vyr_desktop_lib", kInfo);
  {
    EXPECT_NE(std::find(info.begin(), info.end(),
                        "mDNS advertising disabled (discoverable = false, or sync off)"),
              info.end());
    EXPECT_NE(
        std::find(info.begin(), info.end(), "sync stack disabled (syncServerEnabled = false)"),
        info.end());
  }
  // The tray is the two items in order, titled and tipped "Vyr", with the 32 x 32 icon.
  auto tray = app.shell().tray();
  // The assertion protects the dereferences that follow, just as the size check protects the two
  // indexed items.
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->title, "Vyr");
  EXPECT_EQ(tray->tooltip, "Vyr");
  ASSERT_EQ(tray->items.size(), 2u);
  EXPECT_EQ(tray->items[0].id, "tray_show");
  EXPECT_EQ(tray->items[0].label, "Show Vyr");
  EXPECT_EQ(tray->items[1].id, "tray_quit");
  EXPECT_EQ(tray->items[1].label, "Quit");
  // Four bytes for each pixel: 32 * 32 * 4 = 4096.
  EXPECT_EQ(tray->icon_rgba.size(), 32u * 32u * 4u);
  EXPECT_TRUE(app.shell().window.visible);
}

// Builds one line of a chat log. Only the id, the milliseconds and the node vary; the logical
// counter stays 0, so two events of the same millisecond can differ in order only by node. The
// values are pasted in unescaped and must not contain quotes or backslashes.
std::string event_line(std::string id, long ms, std::string node) {
  return R"({"v":1,"type":"MessageCreated","eventId":")" + id + R"(","hlc":{"physicalMs":)" +
         std::to_string(ms) + R"(,"logical":0,"nodeId":")" + node +
         R"("},"originDevice":"d","chatId":"c","profileId":"","profileName":"","payload":{}})" +
         "\n";
}

// The clock must start from the greatest stamp across all chats. Here 900 beats 500, and between
// the two events at 900 with equal counters node "b" beats "a", so the expected seed is 900 from
// "b". The unreadable third chat must neither fail the start nor hide the others.
TEST(Setup, PopulatedDirectoryIsLoadedAndSeedsTheClock) {
  TestApp app({.settings_json = R"({"port":9000,"deviceName":"Desk","discoverable":true})",
               .prepare = [](const std::filesystem::path& root) {
                 write_text(root / "identity.json", R"({"deviceId":"dev-1","name":"Desk"})");
                 auto events = root / "events";
                 std::filesystem::create_directories(events);
                 write_text(events / (vc::storage::chat_log_file_stem("c1") + ".ndjson"),
                            event_line("e1", 500, "a"));
                 write_text(events / (vc::storage::chat_log_file_stem("c2") + ".ndjson"),
                            event_line("e2", 900, "a") + event_line("e3", 900, "b"));
                 // A chat whose log is a folder cannot be read: it is skipped.
                 std::filesystem::create_directories(
                     events / (vc::storage::chat_log_file_stem("c3") + ".ndjson"));
               }});
  ASSERT_TRUE(app.state());
  const auto& s = *app.state();
  EXPECT_EQ(s.device_id, "dev-1");
  auto last = s.clock->last();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->physicalMs, 900);
  EXPECT_EQ(last->nodeId, "b");
  EXPECT_EQ(s.server_context->local_device_name, "Desk");
  EXPECT_EQ(s.pear_seed_path, app.data_dir() / "pear-seed.txt");
  EXPECT_TRUE(s.server_context->pending_pair_requests == s.pending_pair_requests);
}

TEST(Setup, LatestStoredHlcIsNoneForAnEmptyStore) {
  TempDir dir;
  auto log = vc::storage::event_store_open(dir / "events");
  ASSERT_TRUE(log);
  EXPECT_FALSE(latest_stored_hlc(**log).has_value());
}

// The parent folder "sub" does not exist beforehand, so the first call has to create it as well as
// the seed.
TEST(PearSeed, KeepsATrimmedSeedAndReplacesABlankOneWithASecretFile) {
  TempDir dir;
  auto path = dir / "sub" / "pear-seed.txt";
  auto made = load_or_create_pear_seed(path);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->size(), 44u);
  EXPECT_EQ(read_text(path), *made);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask strips the file type bits and leaves the permissions, which must allow the owner
  // alone to read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // A second call returns the stored seed; a new one on each start would change the device's seed
  // every time.
  EXPECT_EQ(*load_or_create_pear_seed(path), *made);

  write_text(path, "kept-seed\n");
  EXPECT_EQ(*load_or_create_pear_seed(path), "kept-seed");
  // Trimming applies to the returned value only, so the newline stays in the file.
  EXPECT_EQ(read_text(path), "kept-seed\n");  // not rewritten

  // The first text is blank after trimming and the second is not valid UTF-8. Both are replaced,
  // and the new seed must also reach the file, or the next call would produce yet another.
  for (std::string bad : {std::string(" \n\t "), std::string("\xff\xfe")}) {
    write_text(path, bad);
    auto fresh = load_or_create_pear_seed(path);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->size(), 44u);
    EXPECT_EQ(read_text(path), *fresh);
  }
}

TEST(PearSeed, IsNeverLogged) {
  // The capture has to exist before the seed is created, or records written during creation would
  // be missed.
  vc::log::Capture cap;
  TempDir dir;
  auto seed = load_or_create_pear_seed(dir / "pear-seed.txt");
  ASSERT_TRUE(seed);
  for (const auto& r : cap.records()) EXPECT_EQ(r.text.find(*seed), std::string::npos);
}

// `shell` and `runtime` are members because SetupInputs holds references to them, and they have to
// outlive the call.
struct FailingSetup {
  FakeShell shell;
  vc::runtime::Runtime runtime{
      vc::runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  TempDir dir;

  vc::Result<std::shared_ptr<AppState>> run(
      std::function<vc::Result<std::filesystem::path>()> data_dir,
      std::optional<context::RgbaImage> icon) {
    // setup_app stops early when the shell knows no resource folder, and the missing-icon case has
    // to get past that step.
    shell.folder = dir.path().string();
    return setup_app(SetupInputs{.shell = shell,
                                 .runtime = runtime,
                                 .icon = std::move(icon),
                                 .data_dir = std::move(data_dir)});
  }
};

// The three blocks fail at successive stages: resolving the folder, creating it, and looking for
// the icon.
TEST(Setup, FailsWithoutDataDirectoryOrIcon) {
  {
    FailingSetup f;
    auto r =
        f.run([]() -> vc::Result<std::filesystem::path> { return vc::fail("APPDATA is not set"); },
              context::generate_app_context(context::AssetTable({}, nullptr)).default_window_icon);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(), "resolve app data dir: APPDATA is not set");
  }
  {
    FailingSetup f;
    write_text(f.dir / "file", "x");
    // "file" is a regular file, so no folder can be made beneath it. Only the failure is checked,
    // not its wording.
    auto r =
        f.run([p = f.dir / "file" / "vyr"]() -> vc::Result<std::filesystem::path> { return p; },
              context::generate_app_context(context::AssetTable({}, nullptr)).default_window_icon);
    ASSERT_FALSE(r);
  }
  {
    FailingSetup f;
    // The icon is looked at only after the profile has been opened, so this case also needs a data
    // folder that can be created.
    auto r = f.run([p = f.dir / "vyr"]() -> vc::Result<std::filesystem::path> { return p; },
                   std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(), "no window icon configured");
  }
}

// The tray is attempted before the window is hidden, and its outcome decides between the two:
// without a tray the window stays visible and is minimised, while the second application below,
// which has one, is hidden.
TEST(Setup, WithoutATrayStartMinimizedMinimisesInsteadOfHiding) {
  TestApp app({.prefs_json = R"({"startMinimized":true})", .tray_available = false});
  ASSERT_TRUE(app.state());
  EXPECT_FALSE(app.shell().tray());
  EXPECT_TRUE(app.shell().window.visible);
  EXPECT_TRUE(app.shell().window.minimized);
  auto warn = app.logs().texts("vyr_desktop_lib", vc::log::Level::warn);
  ASSERT_FALSE(warn.empty());
  EXPECT_TRUE(warn[0].starts_with("no tray icon: ")) << warn[0];

  TestApp with_tray({.prefs_json = R"({"startMinimized":true,"syncServerEnabled":false})"});
  EXPECT_FALSE(with_tray.shell().window.visible);
}

// Whatever the umask and the mode the profile folder had, the desktop's start leaves the
// profile private, and it clears what a save killed long ago left behind.
TEST(Setup, TheProfileIsPrivateAndStaleTemporaryFilesAreGone) {
  // With a umask of 0 nothing is masked off new files, so private modes at the end can only come
  // from explicit permissions. The guard must precede the application's start.
  vc::testing::UmaskGuard mask(0);
  const std::string stale = "identity.json.tmp-0123456789abcdef";
  const std::string fresh = "pairings.json.tmp-fedcba9876543210";
  TestApp app({.prepare = [&](const std::filesystem::path& root) {
    std::filesystem::permissions(root, std::filesystem::perms(0755));
    for (const std::string& name : {stale, fresh}) write_text(root / name, "x");
    // The stale file is dated 11 * 60 * 1000 = 660,000 ms back, while the other keeps its current
    // time. Age alone separates the one removed from the one kept, which may belong to a save
    // still under way.
    vc::testing::set_modified_unix_ms(root / stale, vc::now_unix_ms() - 11 * 60 * 1000);
    // Planted files would otherwise be open to others under the zero umask, and the surviving one
    // would show up in the final check of the whole folder.
    for (const auto& planted : std::filesystem::directory_iterator(root))
      std::filesystem::permissions(planted.path(), std::filesystem::perms(0600));
  }});
  ASSERT_TRUE(app.state());
  EXPECT_FALSE(std::filesystem::exists(app.data_dir() / stale));
  EXPECT_TRUE(std::filesystem::exists(app.data_dir() / fresh));
  EXPECT_TRUE(std::filesystem::is_directory(app.data_dir() / "events"));
  EXPECT_TRUE(std::filesystem::is_directory(app.data_dir() / "blobs"));
  EXPECT_EQ(vc::testing::entries_not_owner_only(app.data_dir()), std::vector<std::string>{});
}

}  // namespace
}  // namespace vyr_desktop
