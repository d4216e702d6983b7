/*
 * Runs real programs and checks their statuses, pipe traffic, environment, error texts and
 * lifetimes. Coroutines do the awaiting and are driven by run_on, while tests with nothing to
 * await call spawn directly. sh() supplies a base command whose modes and variables the tests
 * adjust. The 30-second sleeps are meant to be cut short by a kill, so a slow run points to a
 * signal that did not arrive.
 */
#include "os/process.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "async_test.h"
#include "temp_dir.h"

namespace vyr_core::process {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using std::chrono_literals::operator""ms;
using testing::run_on;

// With a null stdin a script that reads gets end of file at once, and its complaints go to the
// test's own stderr. stdout keeps the default pipe, so a caller that does not read it should run
// only scripts with little output.
Command sh(std::string script) {
  Command c;
  c.program = "sh";
  c.args = {"-c", std::move(script)};
  c.stdin_mode = Stdio::kNull;
  c.stderr_mode = Stdio::kInherit;
  return c;
}

awaitable<std::string> read_all(Pipe& pipe) {
  std::string out;
  char buf[4096];
  while (true) {
    auto [ec, n] =
        co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Appended before the error is looked at, so no bytes are lost; end of file is the expected
    // error.
    out.append(buf, n);
    if (ec) co_return out;
  }
}

awaitable<ExitStatus> run_to_end(Command c) {
  auto child = spawn(co_await asio::this_coro::executor, c);
  // A throw, because the ASSERT macros use a plain return, which a coroutine does not allow.
  if (!child) throw std::runtime_error(child.error().render());
  auto status = co_await child->wait();
  if (!status) throw std::runtime_error(status.error().render());
  co_return *status;
}

// Signal 0 only checks the pid. A refusal such as EPERM still proves that it exists, and so does a
// zombie, so false means reaped.
bool pid_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

TEST(Process, ExitStatusIsTheCodeOrTheSignal) {
  runtime::Runtime rt({.worker_threads = 2});
  struct Case {
    std::string script;
    ExitStatus want;
  } cases[] = {
      {"true", {.code = 0}},
      {"false", {.code = 1}},
      {"exit 42", {.code = 42}},
      {"kill -9 $$", {.signal = SIGKILL}},
      {"kill -TERM $$", {.signal = SIGTERM}},
  };
  // In the kill cases $$ is the shell's own pid, so the shell itself dies by the signal instead of
  // turning a child's death into an exit code.
  for (const auto& c : cases) {
    ExitStatus got = run_on(rt, run_to_end(sh(c.script)));
    EXPECT_EQ(got, c.want) << c.script << ": " << got.render();
  }
  EXPECT_TRUE(ExitStatus{.code = 0}.success());
  EXPECT_EQ((ExitStatus{.signal = 9}).render(), "killed by signal 9");
}

awaitable<std::string> echo_through_cat() {
  Command c;
  c.program = "cat";
  auto child = spawn(co_await asio::this_coro::executor, c);
  if (!child) throw std::runtime_error(child.error().render());
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  EXPECT_FALSE(child->take_stdin()) << "a pipe is handed out once";
  std::string line = "hello\nworld\n";
  // The twelve bytes fit into the pipe's buffer, so the write completes before anyone reads the
  // echo.
  co_await asio::async_write(*in, asio::buffer(line), asio::use_awaitable);
  in.reset();  // end of input ends cat
  std::string echoed = co_await read_all(*out);
  auto status = co_await child->wait();
  EXPECT_TRUE(status && status->success());
  co_return echoed;
}

TEST(Process, PipesCarryBothWays) {
  runtime::Runtime rt({.worker_threads = 2});
  EXPECT_EQ(run_on(rt, echo_through_cat()), "hello\nworld\n");
}

awaitable<std::string> output_of(Command c) {
  c.stdout_mode = Stdio::kPiped;
  auto child = spawn(co_await asio::this_coro::executor, c);
  if (!child) throw std::runtime_error(child.error().render());
  auto out = child->take_stdout();
  // Read to the end before waiting: a child with more output than the pipe holds would block and
  // never exit.
  std::string text = co_await read_all(*out);
  co_await child->wait();
  co_return text;
}

TEST(Process, EnvironmentAdditionsAndWorkingFolderReachTheChild) {
  runtime::Runtime rt({.worker_threads = 2});
  testing::TempDir dir;
  ::setenv("VYR_PROCESS_TEST_KEPT", "kept", 1);
  // The first variable is inherited from this process and the other two come from c.env; the value
  // "a b" shows that spaces pass through unsplit.
  Command c = sh("echo \"$VYR_PROCESS_TEST_KEPT $GGML_NO_BACKTRACE $HOME_X\"; pwd");
  c.env = {{"GGML_NO_BACKTRACE", "1"}, {"HOME_X", "a b"}};
  c.working_dir = dir.path();
  // The temporary folder may lie behind a symbolic link, while pwd prints the resolved path.
  std::string want = "kept 1 a b\n" + std::filesystem::canonical(dir.path()).string() + "\n";
  EXPECT_EQ(run_on(rt, output_of(c)), want);

  c = sh("echo \"[$VYR_PROCESS_TEST_KEPT]\"");
  // The name is also set in this process, so the child must see the new value in place of the
  // inherited one.
  c.env = {{"VYR_PROCESS_TEST_KEPT", "replaced"}};
  EXPECT_EQ(run_on(rt, output_of(c)), "[replaced]\n");
}

TEST(Process, NullStreamsReadEmptyAndSwallowOutput) {
  runtime::Runtime rt({.worker_threads = 2});
  // cat has to meet end of file on the null stdin, or "done" would never be printed.
  Command c = sh("cat; echo done; echo hidden >&2");
  c.stderr_mode = Stdio::kNull;
  EXPECT_EQ(run_on(rt, output_of(c)), "done\n");
}

struct SpawnFailure {
  std::string name;
  std::filesystem::path program;
  std::string text;
};

TEST(Process, SpawnFailsWithTheSystemText) {
  runtime::Runtime rt({.worker_threads = 1});
  testing::TempDir dir;
  auto no_shebang = dir.path() / "plain";
  // Executable but in no format the kernel knows: execve fails with ENOEXEC, and spawn does not
  // fall back to a shell.
  std::ofstream(no_shebang) << "\x7f"
                               "garbage";
  ::chmod(no_shebang.c_str(), 0755);
  auto not_exec = dir.path() / "notexec";
  // Left without execute permission. Its path has a slash, so the refusal comes from execve and
  // not from the PATH search.
  std::ofstream(not_exec) << "#!/bin/sh\n";
  SpawnFailure cases[] = {
      {"missing path", dir.path() / "nothing-here", "No such file or directory"},
      {"missing name", "vyr-no-such-program-anywhere", "No such file or directory"},
      {"no format", no_shebang, "Exec format error"},
      {"not executable", not_exec, "Permission denied"},
  };
  for (const auto& c : cases) {
    Command cmd;
    cmd.program = c.program;
    auto child = spawn(rt.executor(), cmd);
    ASSERT_FALSE(child) << c.name;
    EXPECT_EQ(child.error().render(), c.text) << c.name;
  }
  // The program itself is fine here, so the failure can only come from the chdir stage, whose
  // error also names the folder.
  Command cmd = sh("true");
  cmd.working_dir = dir.path() / "absent";
  auto child = spawn(rt.executor(), cmd);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().render(),
            "enter " + (dir.path() / "absent").string() + ": No such file or directory");
}

awaitable<void> wait_with_limits() {
  // exec replaces the shell with sleep, so the kill reaches the sleeping process and leaves no
  // orphan behind.
  auto child = spawn(co_await asio::this_coro::executor, sh("exec sleep 30"));
  if (!child) throw std::runtime_error(child.error().render());
  // The wait given up here must not reap; the try_wait() that follows would otherwise return a
  // status.
  auto early = co_await child->wait_for(30ms);
  EXPECT_TRUE(early && !*early) << "still running after the limit";
  auto polled = child->try_wait();
  EXPECT_TRUE(polled && !*polled);
  EXPECT_TRUE(child->kill());
  // The generous limit only keeps a lost signal from hanging the test.
  auto late = co_await child->wait_for(std::chrono::seconds(20));
  EXPECT_TRUE(late && *late && (*late)->signal == SIGKILL);
  // Reaped: the status stays, killing is a no-op.
  auto again = co_await child->wait();
  EXPECT_TRUE(again && again->signal == SIGKILL);
  EXPECT_TRUE(child->kill());
}

TEST(Process, WaitForGivesUpAtItsLimitAndKillEndsTheProcess) {
  runtime::Runtime rt({.worker_threads = 2});
  run_on(rt, wait_with_limits());
}

TEST(Process, DroppingAChildKillsAndReapsIt) {
  runtime::Runtime rt({.worker_threads = 1});
  pid_t pid;
  {
    auto child = spawn(rt.executor(), sh("exec sleep 30"));
    ASSERT_TRUE(child);
    pid = child->id();
    EXPECT_TRUE(pid_exists(pid));
    // Both handles end with this scope, `moved` first. It kills and reaps, and the emptied source
    // must then do nothing.
    Child moved = std::move(*child);
    EXPECT_EQ(moved.id(), pid);
  }
  // Reaped as well as killed: not even a zombie keeps the pid.
  EXPECT_FALSE(pid_exists(pid));
}

TEST(Process, ChildDiesWithTheThreadThatSpawnedIt) {
  runtime::Runtime rt({.worker_threads = 1});
  std::optional<Child> child;
  // The death signal is tied to the thread that forked, not to the process, so the end of this
  // thread is enough to trigger it.
  std::thread spawner([&] {
    auto c = spawn(rt.executor(), sh("exec sleep 30"));
    if (c) child.emplace(std::move(*c));
  });
  spawner.join();
  ASSERT_TRUE(child);
  siginfo_t info{};
  // Observed without reaping, so that the handle still owns the pid.
  ASSERT_EQ(::waitid(P_PID, child->id(), &info, WEXITED | WNOWAIT), 0);
  // Without the death signal waitid would sit out the sleep and report CLD_EXITED instead.
  EXPECT_EQ(info.si_code, CLD_KILLED);
  EXPECT_EQ(info.si_status, SIGKILL);
}

awaitable<std::string> write_to_dead_child() {
  // sh() would give a null stdin, and this test needs a piped one to write to.
  auto child = spawn(co_await asio::this_coro::executor, [] {
    Command c;
    c.program = "true";
    return c;
  }());
  if (!child) throw std::runtime_error(child.error().render());
  auto in = child->take_stdin();
  // Once the child is reaped the read end is gone. An earlier write could land in the pipe's
  // buffer and succeed.
  co_await child->wait();
  std::string data(1024, 'x');
  auto [ec, n] =
      co_await asio::async_write(*in, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
  co_return ec.message();
}

TEST(Process, WritingToAnExitedChildFailsInsteadOfKillingUs) {
  runtime::Runtime rt({.worker_threads = 1});
  EXPECT_EQ(run_on(rt, write_to_dead_child()), "Broken pipe");
}

}  // namespace
}  // namespace vyr_core::process
