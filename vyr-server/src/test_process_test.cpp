#include "test_process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vyr_server::testing {
namespace {

TEST(WithoutLog, KeepsOnlyTheLinesThatAreNotLogRecords) {
  struct Case {
    std::string err, kept;
  };
  const std::vector<Case> cases{
      {"", ""},
      {"error: no such file\n", "error: no such file\n"},
      {"[12:00:00.000] [vyr_server::daemon] [info] up\nerror: bad\n", "error: bad\n"},
      // A torn last line is kept as it is; a bracket without the log's target is no record.
      {"[note] kept\n[t] [vyr_x] [warn] gone\nlast", "[note] kept\nlast"},
  };
  for (const Case& c : cases) EXPECT_EQ(without_log(c.err), c.kept) << c.err;
}

// The child runs in the test's environment without the data-folder variables, plus the
// given entries; everything it wrote before exiting is read, with its exit status.
TEST(Child, ExactRunsWithTheGivenEnvironmentAndKeepsAllItsOutput) {
  ::setenv("VYR_DATA_DIR", "/nowhere", 1);
  Child child(Child::Exact{"/bin/sh"},
              {"-c", "echo \"${HOME-none} ${VYR_DATA_DIR-none} $EXTRA\"; seq 20000 >&2; exit 3"},
              {"EXTRA=given"});
  ::unsetenv("VYR_DATA_DIR");
  const Finished f = finish(child);
  EXPECT_EQ(f.exit_code, 3);
  EXPECT_EQ(f.out, "none none given\n");
  std::string counted;
  for (int i = 1; i <= 20000; ++i) counted += std::to_string(i) + "\n";
  EXPECT_TRUE(f.err == counted) << f.err.size() << " bytes of " << counted.size();
}

// A child the test lets go of while it runs is killed and reaped: no process outlives it.
TEST(Child, ARunningChildIsKilledAndReapedWithItsOwner) {
  pid_t pid = -1;
  {
    Child child(Child::Exact{"/bin/sh"}, {"-c", "echo ready >&2; exec sleep 600"}, {});
    pid = child.pid();
    ASSERT_TRUE(child.wait_stderr_contains("ready"));
  }
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// SIGINT comes once the awaited state holds, as a user stops a command that runs until
// stopped; the child's answer to it is read to its end. (Python, since a shell cannot trap
// a SIGINT that it was started with ignored, as a background job's is.)
TEST(Child, InterruptWhenSignalsOnceTheStateHolds) {
  Child child(Child::Exact{"/usr/bin/python3"},
              {"-c",
               "import signal, sys, time\n"
               "def stop(*_):\n"
               "    print('stopped', flush=True)\n"
               "    sys.exit(0)\n"
               "signal.signal(signal.SIGINT, stop)\n"
               "print('waiting', file=sys.stderr, flush=True)\n"
               "time.sleep(600)\n"},
              {});
  const Interrupted r =
      interrupt_when(child, [&] { return child.err().find("waiting") != std::string::npos; });
  EXPECT_TRUE(r.done);
  EXPECT_EQ(r.finished.exit_code, 0);
  EXPECT_EQ(r.finished.out, "stopped\n");
}

}  // namespace
}  // namespace vyr_server::testing
