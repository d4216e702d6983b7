/*
 * Exercises the lock on a data folder: one holder at a time, whether the rival is in the same
 * process or another. A refusal carries the holder's pid, and the lock becomes free when the
 * holder is replaced or its process dies.
 */
#include "profile/data_dir_lock.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "temp_dir.h"

namespace vyr_core {
namespace {

using testing::read_text;
using testing::TempDir;

TEST(DataDirLock, SecondHolderInTheSameProcessIsRefusedUntilTheFirstIsDropped) {
  TempDir dir;
  auto first = DataDirLock::acquire(dir.path());
  ASSERT_TRUE(first) << first.error().render();
  EXPECT_EQ(read_text(data_dir_lock_path(dir.path())), fmt::format("{}\n", ::getpid()));

  auto second = DataDirLock::acquire(dir.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().render(),
            fmt::format("data folder {} is in use by another Vyr process (pid {})",
                        dir.path().string(), ::getpid()));

  *first = DataDirLock();
  // The move assignment of an empty lock above dropped the first hold, so this call succeeds
  // though `first` is still in scope.
  auto third = DataDirLock::acquire(dir.path());
  EXPECT_TRUE(third) << third.error().render();
}

// The holder is another process, killed without a chance to clean up: the kernel lets go
// of its lock, and the lock file it left behind does not stand in the way.
TEST(DataDirLock, HolderKilledLeavesNoStaleLock) {
  TempDir dir;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child takes the lock itself after the fork, so the holder is its own pid and not the
    // parent's.
    auto held = DataDirLock::acquire(dir.path());
    const char c = held ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    // The child must not return into the test runner, and pause() comes back after a handled
    // signal, hence the loop.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  // Blocks until the child has tried the lock. The parent's write end is closed, so a child that
  // died early gives 0 here instead of a hang.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');

  auto refused = DataDirLock::acquire(dir.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().render(),
            fmt::format("data folder {} is in use by another Vyr process (pid {})",
                        dir.path().string(), child));

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  // Waiting for the child makes sure that its descriptors are closed before the next acquire.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  auto taken = DataDirLock::acquire(dir.path());
  EXPECT_TRUE(taken) << taken.error().render();
}

TEST(DataDirLock, MissingFolderIsAnErrorNamingTheLockFile) {
  TempDir dir;
  auto lock = DataDirLock::acquire(dir.path() / "absent");
  ASSERT_FALSE(lock);
  EXPECT_NE(lock.error().render().find((dir.path() / "absent" / "vyr.lock").string()),
            std::string::npos);
}

}  // namespace
}  // namespace vyr_core
