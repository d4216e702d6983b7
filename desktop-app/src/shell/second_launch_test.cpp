#include "shell/second_launch.h"

#include <unistd.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace vyr_desktop {
namespace {

using vyr_core::testing::TempDir;
using vyr_core::testing::write_text;

TEST(SecondLaunch, EachFolderHasItsOwnValidAndStableInstanceId) {
  TempDir dir;
  const auto a = dir / "a";
  const auto b = dir / "b";
  const std::string id = desktop_instance_id("com.vyr.desktop", a);
  // The bus's rules for an application id: dot-separated elements of letters, digits, "_"
  // and "-", none starting with a digit, at most 255 characters.
  EXPECT_TRUE(std::regex_match(id, std::regex(R"(com\.vyr\.desktop(\.[A-Za-z_-][A-Za-z0-9_-]*)+)")))
      << id;
  EXPECT_LE(id.size(), 255u);
  EXPECT_EQ(desktop_instance_id("com.vyr.desktop", a), id);
  // The same folder by another spelling is the same window.
  EXPECT_EQ(desktop_instance_id("com.vyr.desktop", dir / "b" / ".." / "a"), id);
  EXPECT_NE(desktop_instance_id("com.vyr.desktop", b), id);
}

TEST(SecondLaunch, NamesTheProcessTheLockFileHolds) {
  TempDir dir;
  EXPECT_EQ(folder_holder_command(dir.path()), std::nullopt);  // no lock file
  struct Case {
    std::string lock_text;
    bool named;
  };
  const Case cases[] = {
      {std::to_string(::getpid()) + "\n", true},
      {"", false},
      {"12ab\n", false},
      {"99999999999999\n", false},
      {"999999999\n", false},  // above any pid the kernel hands out
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lock_text);
    write_text(dir / "vyr.lock", c.lock_text);
    auto holder = folder_holder_command(dir.path());
    ASSERT_EQ(holder.has_value(), c.named);
    // This test binary, by its file name and then its arguments.
    if (c.named) {
      EXPECT_TRUE(holder->starts_with("vyr_desktop_tests")) << *holder;
    }
  }
}

TEST(SecondLaunch, TheMessageCarriesTheRefusalAndTheHolder) {
  const std::string refusal = "data folder /d is in use by another Vyr process (pid 7)";
  auto named = folder_in_use_message(refusal, "vyr-desktop client sync --seconds 30");
  EXPECT_EQ(named.headline, "Another Vyr program is using this data folder");
  EXPECT_EQ(named.details, refusal +
                               ".\n\nIt is held by: vyr-desktop client sync --seconds 30\n\nEnd "
                               "that program, then start Vyr again.");
  EXPECT_EQ(folder_in_use_message(refusal, std::nullopt).details,
            refusal + ".\n\nEnd that program, then start Vyr again.");
}

}  // namespace
}  // namespace vyr_desktop
