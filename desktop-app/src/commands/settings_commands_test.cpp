/*
 * Runs the settings and preferences commands against a whole test application and compares the
 * JSON reply, the file on disk and the state shared with the sync stack. Rejected arguments and
 * failed saves must leave the earlier data as it was. ConfigHome redirects the start-up entry to a
 * temporary folder and has to exist before the application does. Adverts counts fake
 * advertisements, so a test can tell which port was announced and whether an advertisement is
 * still held.
 */
#include <stdlib.h>
#include <sys/resource.h>

#include <csignal>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/command_test_support.h"
#include "fake_pear.h"
#include "os/platform.h"
#include "shell/plugin_calls.h"
#include "test_process.h"

namespace vyr_desktop {
namespace {

using testing::parse;
using testing::TestApp;
using testing::TestAppOptions;

}  // namespace
namespace testing {
namespace {
// The discoverable flag, read from outside the runtime.
bool read_locked_flag(vyr_core::runtime::Runtime& runtime, vyr_core::runtime::RwLock<bool>& lock) {
  // The coroutine is a static function taking a pointer, so its frame holds all it needs and
  // depends on no lambda object staying alive.
  struct Read {
    static boost::asio::awaitable<bool> run(vyr_core::runtime::RwLock<bool>* l) {
      auto g = co_await l->read();
      co_return *g;
    }
  };
  return *runtime.block_on(Read::run(&lock));
}
}  // namespace
}  // namespace testing
namespace {

// Points the start-up entry at a temporary configuration folder for one test.
class ConfigHome {
 public:
  // Declare this before the TestApp: the variable is then set before the application starts and
  // restored only after it is destroyed. The old value is copied because setenv may invalidate the
  // pointer from getenv.
  ConfigHome() {
    if (const char* old = ::getenv("XDG_CONFIG_HOME")) old_ = old;
    ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
  }
  // An unset variable is not the same as an empty one, so old_ stays without a value when there
  // was none and the variable is removed again.
  ~ConfigHome() {
    if (old_)
      ::setenv("XDG_CONFIG_HOME", old_->c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
  }
  std::filesystem::path entry() const { return dir_.path() / "autostart" / "vyr.desktop"; }

 private:
  vyr_core::testing::TempDir dir_;
  std::optional<std::string> old_;
};

constexpr std::string_view kDefaults =
    R"({"startMinimized":false,"closeToTray":false,"askCloseToTray":true,)"
    R"("launchOnStartup":false,"askBeforeDeleting":true,"autoCheckUpdates":true,)"
    R"("autoBackupEnabled":false,"autoBackupIntervalHours":24,"autoBackupFolder":null,)"
    R"("autoBackupRetention":10,"lastAutoBackupAt":null,"lastAutoBackupError":null,)"
    R"("syncServerEnabled":false})";

TEST(Settings, ReadsFillsInAndSavesTheWholeRecord) {
  TestApp app;
  EXPECT_EQ(app.call("get_settings").text,
            R"({"port":0,"deviceName":"Test","theme":"system","discoverable":false,)"
            R"("accent":"purple","transcriptionEnabled":false,"syncTransportMode":"localOnly",)"
            R"("automaticFileDownloadLimitBytes":104857600})");
  auto settings_file = app.data_dir() / "settings.json";
  auto before = vyr_core::testing::read_text(settings_file);
  // In turn: port is missing, 70000 is above the 65535 a port can hold, and port is given twice.
  // Each must be refused while the arguments are read, before the save, which is why the file is
  // compared afterwards.
  for (const char* bad :
       {R"({"settings":{"deviceName":"x"}})", R"({"settings":{"port":70000,"deviceName":"x"}})",
        R"({"settings":{"port":1,"deviceName":"x","port":2}})"}) {
    auto r = app.call("update_settings", bad);
    EXPECT_TRUE(r.text.starts_with("invalid args `settings` for command `update_settings`: "))
        << r.text;
  }
  EXPECT_EQ(vyr_core::testing::read_text(settings_file), before);
  // Theme, accent and transcriptionEnabled are left out on purpose; the reply must show them
  // filled in, in the record's own field order rather than the order sent.
  auto r =
      app.call("update_settings",
               R"({"settings":{"port":9000,"deviceName":"Desk","syncTransportMode":"pearOnly",)"
               R"("automaticFileDownloadLimitBytes":5,"discoverable":true}})");
  ASSERT_TRUE(r.ok) << r.text;
  const std::string expected =
      R"({"port":9000,"deviceName":"Desk","theme":"system","discoverable":true,)"
      R"("accent":"purple","transcriptionEnabled":false,"syncTransportMode":"pearOnly",)"
      R"("automaticFileDownloadLimitBytes":5})";
  EXPECT_EQ(r.text, expected);
  EXPECT_EQ(app.call("get_settings").text, expected);
  EXPECT_EQ(app.state()->download_limit_bytes->load(), 5u);
  // The stack is off: no worker, the chosen mode kept, nothing advertised.
  EXPECT_EQ(testing::read_locked(app.runtime(), app.state()->transport_mode),
            vyr_core::SyncTransportMode::pearOnly);
  // pearOnly was asked for, but with the stack off the command passes localOnly to the worker
  // start, so no worker may exist.
  EXPECT_FALSE(testing::read_locked(app.runtime(), app.state()->pear_worker));
  EXPECT_EQ(vyr_core::testing::read_text(settings_file),
            "{\n  \"port\": 9000,\n  \"deviceName\": \"Desk\",\n  \"theme\": \"system\",\n"
            "  \"discoverable\": true,\n  \"accent\": \"purple\",\n"
            "  \"transcriptionEnabled\": false,\n  \"syncTransportMode\": \"pearOnly\",\n"
            "  \"automaticFileDownloadLimitBytes\": 5\n}");
}

// A fake advertisement that remembers its port and whether it is held.
struct Adverts {
  // Atomic because the announcing callback may run on a runtime thread while the test thread reads
  // the counts.
  std::atomic<int> live{0};
  std::atomic<int> made{0};
  std::atomic<int> port{-1};
};

// Builds dependencies whose announcement only updates the counters. Both lambdas hold the shared
// pointer, so the counters outlive any registration still held when the application shuts down.
SyncStackDeps advertising(std::shared_ptr<Adverts> a) {
  SyncStackDeps deps;
  deps.announce_mdns = [a](std::string, std::uint16_t port, std::string,
                           std::string) -> vyr_core::Result<MdnsRegistration> {
    ++a->made;
    ++a->live;
    a->port = port;
    // The int carries no data; it gives the registration a non-null pointer, so that releasing it
    // runs the deleter, which lowers live.
    return MdnsRegistration(new int(0), [a](void* p) {
      --a->live;
      delete static_cast<int*>(p);
    });
  };
  return deps;
}

// Polls until the server has published its address. If the wait runs out the result is an empty
// string, which the caller has to check before cutting the port out of it.
std::string wait_listening(TestApp& app) {
  std::optional<std::string> addr;
  (void)vyr_server::testing::wait_until([&] {
    return (addr = testing::read_locked(app.runtime(), app.state()->server_addr)).has_value();
  });
  return addr.value_or("");
}

TEST(Settings, AnnouncesTheListeningPortAndHidesTheDeviceEvenWhenPearFails) {
  auto ads = std::make_shared<Adverts>();
  testing::FakePear pear;
  // The first update names no transport mode and must succeed; only the later pearOnly update is
  // meant to meet this error.
  pear.launch_error = "no runtime";
  TestApp app({.prefs_json = R"({"syncServerEnabled":true})",
               .settings_json = R"({"port":0,"deviceName":"T","discoverable":true})",
               .sync_deps = advertising(ads),
               .pear_deps = pear.deps()});
  auto addr = wait_listening(app);
  ASSERT_FALSE(addr.empty());
  auto listening = std::stoi(addr.substr(addr.rfind(':') + 1));
  // A new port is stored; the advertisement keeps the port the server listens on.
  auto r = app.call("update_settings",
                    R"({"settings":{"port":9000,"deviceName":"T","discoverable":true}})");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(ads->port.load(), listening);
  EXPECT_EQ(ads->live.load(), 1);
  // At least one announcement from the start and one from the update, yet live is 1: the newer
  // registration replaced the older, whose deleter ran.
  EXPECT_GE(ads->made.load(), 2);

  r = app.call("update_settings",
               R"({"settings":{"port":9000,"deviceName":"T","discoverable":false,)"
               R"("syncTransportMode":"pearOnly"}})");
  // The command fails, yet everything around Pear must have taken effect: the advertisement is
  // withdrawn, the flag is off, the new mode is stored and the stack still runs.
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.text.starts_with("could not enable Pear: ")) << r.text;
  EXPECT_EQ(ads->live.load(), 0);
  EXPECT_FALSE(testing::read_locked_flag(app.runtime(), app.state()->sync_shared->discoverable));
  EXPECT_NE(app.call("get_settings").text.find(R"("syncTransportMode":"pearOnly")"),
            std::string::npos);
  EXPECT_TRUE(sync_stack_running(*app.state()));
}

TEST(DesktopPrefs, UpdatesWriteTheFileAndTheStartUpEntry) {
  ConfigHome home;
  TestApp app;
  EXPECT_EQ(app.call("get_desktop_prefs").text, kDefaults);
  auto file = app.data_dir() / "desktop_prefs.json";
  // In turn: a negative interval, a repeated key, 4294967296, which is one more than 32 unsigned
  // bits hold, and a string where an object belongs.
  for (const char* bad : {R"({"prefs":{"autoBackupIntervalHours":-1}})",
                          R"({"prefs":{"closeToTray":true,"closeToTray":false}})",
                          R"({"prefs":{"autoBackupRetention":4294967296}})", R"({"prefs":"x"})"}) {
    auto r = app.call("update_desktop_prefs", bad);
    EXPECT_TRUE(r.text.starts_with("invalid args `prefs` for command `update_desktop_prefs`: "))
        << bad << " -> " << r.text;
  }
  // No file was there at the start, so its absence shows that no refused call reached the save.
  EXPECT_FALSE(std::filesystem::exists(file));

  auto r = app.call("update_desktop_prefs",
                    R"({"prefs":{"launchOnStartup":true,"autoBackupRetention":null,)"
                    R"("lastAutoBackupAt":-3,"syncServerEnabled":false}})");
  ASSERT_TRUE(r.ok) << r.text;
  // An explicit null is kept as null and not replaced by the default of 10.
  EXPECT_EQ(parse(r.text).find("autoBackupRetention")->is_null(), true);
  EXPECT_EQ(app.call("get_desktop_prefs").text, r.text);
  auto text = vyr_core::testing::read_text(file);
  EXPECT_TRUE(text.starts_with("{\n  \"startMinimized\": false,\n")) << text;
  EXPECT_TRUE(text.ends_with("  \"syncServerEnabled\": false\n}")) << text;
  EXPECT_NE(text.find("  \"autoBackupRetention\": null,\n  \"lastAutoBackupAt\": -3,\n"),
            std::string::npos);
  ASSERT_TRUE(std::filesystem::exists(home.entry()));
  EXPECT_TRUE(vyr_core::load_desktop_prefs(app.data_dir()).launchOnStartup);

  // The entry, not the file, is the truth at the next load.
  std::filesystem::remove(home.entry());
  EXPECT_FALSE(vyr_core::load_desktop_prefs(app.data_dir()).launchOnStartup);
  // Turning it off with the entry already gone succeeds.
  r = app.call("update_desktop_prefs", R"({"prefs":{"syncServerEnabled":false}})");
  EXPECT_TRUE(r.ok) << r.text;
  EXPECT_FALSE(std::filesystem::exists(home.entry()));
}

TEST(DesktopPrefs, SyncFollowsEveryUpdate) {
  ConfigHome home;
  TestApp app;
  ASSERT_FALSE(sync_stack_running(*app.state()));
  ASSERT_TRUE(app.call("update_desktop_prefs", R"({"prefs":{"syncServerEnabled":true}})").ok);
  EXPECT_TRUE(sync_stack_running(*app.state()));
  // syncServerEnabled is left out here, and the stack must still be running afterwards.
  ASSERT_TRUE(app.call("update_desktop_prefs", R"({"prefs":{"lastAutoBackupAt":5}})").ok);
  EXPECT_TRUE(sync_stack_running(*app.state()));
  ASSERT_TRUE(app.call("update_desktop_prefs", R"({"prefs":{"syncServerEnabled":false}})").ok);
  EXPECT_FALSE(sync_stack_running(*app.state()));
}

TEST(DesktopPrefs, AFailedSaveKeepsTheFileAndTheRecord) {
  ConfigHome home;
  TestApp app;
  ASSERT_TRUE(app.call("update_desktop_prefs",
                       R"({"prefs":{"closeToTray":true,"syncServerEnabled":false}})")
                  .ok);
  auto file = app.data_dir() / "desktop_prefs.json";
  auto before = vyr_core::testing::read_text(file);
  // A file-size limit stands in for a full disk: the write fails part-way.
  std::signal(SIGXFSZ, SIG_IGN);
  // SIGXFSZ would end the process by default; with it ignored, a write past the limit returns an
  // error instead. Only the soft limit is lowered, to 64 bytes, far less than the saved record, so
  // it can be raised again.
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 64;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto r = app.call("update_desktop_prefs",
                    R"({"prefs":{"closeToTray":false,"syncServerEnabled":false}})");
  ::setrlimit(RLIMIT_FSIZE, &old);
  // The limit is already restored here, so the checks and later tests can write files normally.
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(vyr_core::testing::read_text(file), before);
  // closeToTray was true before the failed update to false, so true shows that the record in
  // memory was not replaced.
  EXPECT_TRUE(parse(app.call("get_desktop_prefs").text).find("closeToTray")->as_bool());
}

// This platform's shell has no updater: the page is told so, and how the build is updated.
TEST(UpdateSupport, SaysThereIsNoUpdaterAndHowThisBuildIsUpdated) {
  TestApp app;
  auto r = app.call("get_update_support");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text,
            fmt::format(R"({{"updater":false,"howUpdated":"{}"}})", kHowThisBuildIsUpdated));
}

}  // namespace
}  // namespace vyr_desktop
