#pragma once
// Test helper: the built vyr-desktop as a child process with piped standard streams, a time
// limit on every wait, and a kill by pid when the test lets go of it.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace vyr_server::testing {

inline constexpr std::chrono::seconds kChildLimit{60};

class Child {
 public:
  // Runs `vyr-desktop server <args>` with APPDATA = `app_data` (so that no default path
  // leaves the test's folder) and the extra "NAME=value" entries.
  Child(std::vector<std::string> args, const std::filesystem::path& app_data,
        std::vector<std::string> env = {});
  // Runs `vyr-desktop <args>` as given (the mode word included), in this process's
  // environment without APPDATA, VYR_DATA_DIR, HOME, the XDG folders and the names in `env`,
  // plus the "NAME=value" entries of `env`. `executable`, when set, runs instead of the
  // built vyr-desktop.
  struct Exact {
    std::filesystem::path executable;
  };
  Child(Exact, std::vector<std::string> args, std::vector<std::string> env);
  ~Child();  // SIGKILL if still running, then reaped
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void write_stdin(std::string_view text);
  void close_stdin();
  void signal(int sig);
  // Waits at most `limit` for the exit; the status from waitpid, or none after the limit.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = kChildLimit);
  // Waits at most `limit` until `pred` holds for the standard error seen so far.
  bool wait_stderr(const std::function<bool(const std::string&)>& pred,
                   std::chrono::milliseconds limit = kChildLimit);
  bool wait_stderr_contains(std::string_view text, std::chrono::milliseconds limit = kChildLimit);
  bool wait_stdout_contains(std::string_view text, std::chrono::milliseconds limit = kChildLimit);
  std::string out();
  std::string err();
  pid_t pid() const { return pid_; }
  // After the exit: waits until both streams are read to their end.
  void join_readers();

 private:
  void start(std::vector<std::string> argv, std::vector<std::string> env);
  void read_into(int fd, std::string& into);
  pid_t pid_ = -1;
  int in_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_, err_;
  std::thread out_reader_, err_reader_;
  std::optional<int> status_;
};

struct Finished {
  int exit_code = -1;  // -1 when it did not exit normally in time
  std::string out, err;
};
// Asks `holds` again until it is true or `limit` has passed; whether it held. For state a
// child leaves in files (a store, a peer list), which no stream announces.
bool wait_until(const std::function<bool()>& holds, std::chrono::milliseconds limit = kChildLimit);

// Waits until `done` holds (at most `limit`), then sends SIGINT, as a user stops a command
// that runs until stopped, and finishes the child.
struct Interrupted {
  bool done = false;  // whether `done` held before the signal
  Finished finished;
};
Interrupted interrupt_when(Child& child, const std::function<bool()>& done,
                           std::chrono::milliseconds limit = kChildLimit);

// Standard error without the log's lines ("[time] [vyr_... ] ...").
std::string without_log(const std::string& err);

// Waits for the exit and both streams (killed after kChildLimit).
Finished finish(Child& child);
// Runs to its end with `stdin_text` on standard input.
Finished run_server_cli(std::vector<std::string> args, const std::filesystem::path& app_data,
                        std::string stdin_text = "");

// `s` in single quotes for sh (it must hold none itself).
std::string sh_quoted(const std::string& s);
// The output of `tmux -L <socket> <args>` (a tmux server of the test's own).
std::string tmux(const std::string& socket, const std::string& args);

// A shell command in a detached 200x50 terminal of a tmux server of its own, which is
// killed (with whatever still runs in it) when the test lets go of it.
class TmuxSession {
 public:
  TmuxSession(std::string socket, const std::string& shell_command);
  ~TmuxSession();
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;
  // Arguments of `send-keys`, as tmux takes them (`'stop' Enter`).
  void send_keys(const std::string& keys);
  // Everything the terminal showed, scrolled-off lines included, wrapped lines joined.
  std::string pane();
  bool wait_pane_contains(std::string_view text, std::chrono::milliseconds limit = kChildLimit);

 private:
  std::string socket_;
};

}  // namespace vyr_server::testing
