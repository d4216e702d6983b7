#pragma once
// Child processes: spawn a program with an argument vector (no shell), pipe, silence or
// inherit each standard stream, wait for the exit with or without a limit, and kill.
//
// A Child owns its process: dropping a Child whose process was not reaped kills it with
// SIGKILL and reaps it, so no worker or zombie outlives its handle. On Linux the child is
// also set to receive SIGKILL when the thread that spawned it ends (PR_SET_PDEATHSIG), so a
// crashed parent leaves nothing behind; spawn from threads that live as long as the child
// (the runtime's worker threads do).
//
// The first spawn ignores SIGPIPE for the whole process: a write to the pipe of a child
// that has gone fails with EPIPE ("Broken pipe") instead of ending this process. Children
// start with every signal at its default action and none blocked.
//
// A Child is used by one task at a time (guard it with a lock to share it); its pipes are
// independent Asio stream descriptors that belong to whoever took them.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "errors.h"

namespace vyr_core::process {

enum class Stdio { kPiped, kNull, kInherit };

struct Command {
  // A path, or a bare name looked up in PATH.
  std::filesystem::path program;
  std::vector<std::string> args;  // after argv[0], which is `program` as given
  std::optional<std::filesystem::path> working_dir;
  // Variables set in the child's environment on top of this process's (replacing one of
  // the same name).
  std::vector<std::pair<std::string, std::string>> env;
  Stdio stdin_mode = Stdio::kPiped;
  Stdio stdout_mode = Stdio::kPiped;
  Stdio stderr_mode = Stdio::kPiped;
};

// How a process ended: an exit code, or the signal that killed it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  bool success() const { return code == 0; }
  // "exit code 3" or "killed by signal 9".
  std::string render() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

using Pipe = boost::asio::posix::stream_descriptor;

class Child {
 public:
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills (SIGKILL) and reaps a process that has not been reaped yet.
  ~Child();

  pid_t id() const { return pid_; }

  // The parent's end of each piped stream, once; none for a stream that is not piped or
  // was already taken.
  std::optional<Pipe> take_stdin() { return std::exchange(stdin_, std::nullopt); }
  std::optional<Pipe> take_stdout() { return std::exchange(stdout_, std::nullopt); }
  std::optional<Pipe> take_stderr() { return std::exchange(stderr_, std::nullopt); }

  // Waits for the exit and reaps the process; at once with the same status once reaped.
  // Cancel-safe: a cancelled wait reaps nothing.
  boost::asio::awaitable<Result<ExitStatus>> wait();
  // The same for at most `limit`: none when the process still runs then.
  boost::asio::awaitable<Result<std::optional<ExitStatus>>> wait_for(
      std::chrono::steady_clock::duration limit);
  // Reaps the process if it has exited; never waits.
  Result<std::optional<ExitStatus>> try_wait();
  // Sends SIGKILL; success (nothing sent) once the process is reaped. Reap with wait().
  Result<> kill();

 private:
  friend Result<Child> spawn(const boost::asio::any_io_executor& ex, const Command& command);
  Child(pid_t pid, Pipe pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  void kill_and_reap() noexcept;

  pid_t pid_ = -1;
  std::optional<Pipe> pidfd_;  // readable once the process has exited
  std::optional<ExitStatus> status_;
  std::optional<Pipe> stdin_;
  std::optional<Pipe> stdout_;
  std::optional<Pipe> stderr_;
};

// Starts the program; its pipes are bound to `ex`. Fails with the system's text when the
// program cannot be found or executed ("No such file or directory", "Exec format error",
// "Permission denied", ...), a pipe cannot be made or the working folder cannot be entered.
Result<Child> spawn(const boost::asio::any_io_executor& ex, const Command& command);

// Ignores SIGPIPE for the whole process (spawn does it too); idempotent.
void ignore_sigpipe();

}  // namespace vyr_core::process
