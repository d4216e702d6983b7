// The real desktop binary ended by the signals that a session, a terminal or a service
// manager sends: each takes the tray's Quit way out, so the sync stack stops, the window
// state is saved and the status is 0, instead of the process dying where it stands.
#include <signal.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "desktop_process.h"
#include "temp_dir.h"

namespace vyr_desktop::testing {
namespace {

using vyr_core::testing::read_text;

std::string text_of(const std::filesystem::path& file) {
  return std::filesystem::exists(file) ? read_text(file) : std::string();
}

TEST(DesktopExit, StopSignalsTakeTheQuitWayOut) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(::strsignal(sig));
    vyr_core::testing::TempDir home;
    const auto log = home / "out.log";
    std::filesystem::create_directories(desktop_data(home.path()));
    vyr_core::testing::write_text(desktop_data(home.path()) / "desktop_prefs.json",
                                  R"({"syncServerEnabled":true})");
    pid_t pid = start_desktop(home.path(), {}, log);
    // Set-up is through once the sync server listens.
    bool up = spin_until(
        [&] { return text_of(log).find("sync server listening on ") != std::string::npos; },
        std::chrono::seconds(60));
    if (!up) end_by_pid(pid);
    ASSERT_TRUE(up) << text_of(log);
    ASSERT_EQ(::kill(pid, sig), 0);
    auto code = wait_exit(pid, std::chrono::seconds(60));
    if (!code) end_by_pid(pid);
    const std::string out = text_of(log);
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("sync server on \\S+ stopped"))) << out;
    EXPECT_TRUE(std::filesystem::exists(desktop_data(home.path()) / ".window-state.json"));
  }
}

}  // namespace
}  // namespace vyr_desktop::testing
