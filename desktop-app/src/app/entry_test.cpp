#include "app/entry.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sync/sidecar.h"
#include "temp_dir.h"

namespace vyr_desktop {
namespace {

using Args = std::vector<std::string>;

// What the chosen callable received; the sidecar flag is true only when the server mode was handed
// paths.
struct Seen {
  std::string mode;
  Args args;
  bool sidecar = false;
};

// The callables hold the record by reference, so it must outlive the table. The console result is
// copied into both console modes; the desktop mode returns 0 whatever it is.
ModeTable recording_table(Seen& seen, vc::Result<> console_result = {}) {
  return ModeTable{
      .desktop =
          [&seen](const Args& a) {
            seen = {"desktop", a, false};
            return 0;
          },
      .cli =
          [&seen, console_result](Args a) {
            seen = {"cli", std::move(a), false};
            return console_result;
          },
      .server =
          [&seen, console_result](Args a, std::optional<SidecarPaths> s) {
            seen = {"server", std::move(a), s.has_value()};
            return console_result;
          },
      .server_sidecar = [] { return std::optional<SidecarPaths>(sidecar_paths_in("/s")); },
  };
}

TEST(ModeTable, FirstArgumentChoosesTheModeByExactBytes) {
  struct Case {
    Args args;
    std::string mode;
    Args received;
  };
  // The client keeps its mode word, the server loses it: "--no-gui run" arrives whole, "--server a
  // b c" as a, b, c. Another case or a leading space falls through to the desktop with the
  // arguments untouched.
  const std::vector<Case> cases = {
      {{}, "desktop", {}},
      {{"Client"}, "desktop", {"Client"}},
      {{"SERVER"}, "desktop", {"SERVER"}},
      {{" client"}, "desktop", {" client"}},
      {{"--help"}, "desktop", {"--help"}},
      {{"client"}, "cli", {"client"}},
      {{"--no-gui", "run"}, "cli", {"--no-gui", "run"}},
      {{"server"}, "server", {}},
      {{"--server", "a", "b", "c"}, "server", {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    Seen seen;
    EXPECT_EQ(dispatch_mode(c.args, recording_table(seen)), 0);
    EXPECT_EQ(seen.mode, c.mode) << ::testing::PrintToString(c.args);
    EXPECT_EQ(seen.args, c.received) << ::testing::PrintToString(c.args);
    if (c.mode == "server") {
      EXPECT_TRUE(seen.sidecar);
    }
  }
}

TEST(ModeTable, ConsoleErrorIsOneLineWithTheFullChainAndStatusOne) {
  for (const char* word : {"client", "server"}) {
    Seen seen;
    std::FILE* err = std::tmpfile();
    // Context goes in front of the message it wraps, which gives "open log: disk full".
    auto failing = vc::Result<>(std::unexpected(vc::Error("disk full").context("open log")));
    EXPECT_EQ(dispatch_mode({word}, recording_table(seen, failing), err), 1);
    // The stream was just written, so it must be repositioned before it can be read.
    std::rewind(err);
    char buf[256] = {};
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, err);
    std::fclose(err);
    EXPECT_EQ(std::string(buf, n), "error: open log: disk full\n");
  }
}

TEST(SidecarRules, DaemonPrefersTheDevelopmentFolderAndTheDesktopThePackagedOne) {
  vc::testing::TempDir dir;
  auto dev = dir / "dev";
  auto exe = dir / "bin" / "vyr-desktop";
  // Only folders are created, no worker files and no executable, so the choices below rest on
  // folders alone.
  std::filesystem::create_directories(dev);
  std::filesystem::create_directories(dir / "bin" / "pear-sidecar");

  auto at = [](std::filesystem::path p) {
    return [p]() -> vc::Result<std::filesystem::path> { return p; };
  };
  auto unreadable = []() -> vc::Result<std::filesystem::path> {
    return vc::fail("No such file or directory");
  };
  // Fails the test if called, which proves that an existing development folder ends the search.
  auto unasked = []() -> vc::Result<std::filesystem::path> {
    ADD_FAILURE() << "the executable was looked up although the development folder exists";
    return vc::fail("asked");
  };
  EXPECT_EQ(default_sidecar_paths(dev, unasked)->runtime_path, sidecar_paths_in(dev).runtime_path);
  EXPECT_EQ(default_sidecar_paths(dir / "missing", at(exe))->bundle_path,
            dir / "bin" / "pear-sidecar" / "vyr-pear-sidecar.bundle");
  // Release builds know no development folder: only the executable's folder counts.
  EXPECT_EQ(default_sidecar_paths(std::nullopt, at(exe))->runtime_path,
            dir / "bin" / "pear-sidecar" / "bare");
  EXPECT_EQ(default_sidecar_paths(std::nullopt, unreadable).error().render(),
            "locate Vyr executable: No such file or directory");
  // A bare file name has an empty parent path, so there is no folder to search.
  EXPECT_EQ(default_sidecar_paths(std::nullopt, at("vyr-desktop")).error().render(),
            "Vyr executable has no parent directory");

  // The packaged folder exists here and wins over the development folder, which exists too.
  EXPECT_EQ(desktop_sidecar_paths(dir / "bin", dev).runtime_path,
            sidecar_paths_in(dir / "bin" / "pear-sidecar").runtime_path);
  EXPECT_EQ(desktop_sidecar_paths(dir / "elsewhere", dev).runtime_path,
            sidecar_paths_in(dev).runtime_path);
  // With neither folder to be had, the packaged location is still returned, though nothing exists
  // there.
  EXPECT_EQ(desktop_sidecar_paths(dir / "elsewhere", std::nullopt).runtime_path,
            sidecar_paths_in(dir / "elsewhere" / "pear-sidecar").runtime_path);
}

}  // namespace
}  // namespace vyr_desktop
