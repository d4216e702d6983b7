/*
 * Checks the quoting against literal strings, then drives the start-up entry through real files.
 * The fixture points XDG_CONFIG_HOME at a temporary folder, so the user's own autostart folder is
 * not touched, and restores the variable afterwards. The environment belongs to the whole process,
 * so these tests must not share it with threads that read or change it.
 */
#include "os/platform.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace vyr_core::platform {
namespace {

TEST(DesktopEntryExec, QuotesAndEscapesThePath) {
  struct Case {
    std::string path, exec;
  };
  const Case cases[] = {
      {"/usr/bin/vyr-desktop", "\"/usr/bin/vyr-desktop\""},
      {"/opt/My Apps/vyr", "\"/opt/My Apps/vyr\""},
      {"/a\"b/`c`/$d/e\\f/100%", "\"/a\\\"b/\\`c\\`/\\$d/e\\\\f/100%%\""},
  };
  for (const Case& c : cases) EXPECT_EQ(desktop_entry_exec(c.path), c.exec) << c.path;
}

// Points the entry's folder into a temporary directory for one test.
class StartupEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied because setenv may invalidate the pointer. An unset variable leaves saved_ without a
    // value, distinct from an empty one, so TearDown can restore either.
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) saved_ = old;
    ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }
  testing::TempDir dir_;
  std::optional<std::string> saved_;
};

TEST_F(StartupEntry, EnableWritesTheEntryAndDisableRemovesIt) {
  const auto entry = dir_ / "autostart" / "vyr.desktop";
  EXPECT_FALSE(launch_on_startup_enabled());
  ASSERT_TRUE(set_launch_on_startup(true));
  EXPECT_TRUE(launch_on_startup_enabled());
  // The running executable is the test binary here, so the expected path has to be read at run
  // time.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(testing::read_text(entry), "[Desktop Entry]\nType=Application\nName=Vyr\nExec=" +
                                           desktop_entry_exec(exe.string()) + "\n");
  ASSERT_TRUE(set_launch_on_startup(false));
  EXPECT_FALSE(launch_on_startup_enabled());
  EXPECT_FALSE(std::filesystem::exists(entry));
  // Already gone: still a success.
  EXPECT_TRUE(set_launch_on_startup(false));
}

TEST_F(StartupEntry, DisableReportsOtherRemovalErrors) {
  // A folder where the entry should be cannot be unlinked.
  std::filesystem::create_directories(dir_ / "autostart" / "vyr.desktop");
  // unlink on a folder gives EISDIR, so the tolerance for ENOENT does not apply.
  auto removed = set_launch_on_startup(false);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().render(), "Is a directory");
}

}  // namespace
}  // namespace vyr_core::platform
