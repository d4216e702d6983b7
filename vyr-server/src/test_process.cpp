/*
 * Starts a program with its three standard streams on pipes and collects what it writes. Both
 * constructors build an argument list and an environment for start, which spawns the process and
 * one reader thread per output stream. The readers append to out_ and err_ under mutex_ and notify
 * changed_, on which the waits for stream text sleep; the exit is polled with waitpid. finish
 * gives the usual order: close the input, wait for the exit, join the readers, then copy the
 * texts. The tmux helpers run their commands through a shell and poll the terminal's text.
 */
#include "test_process.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vyr_server::testing {

Child::Child(std::vector<std::string> args, const std::filesystem::path& app_data,
             std::vector<std::string> env) {
  std::vector<std::string> argv_s{VYR_DESKTOP_EXE, "server"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) {
    // The inherited entry is dropped, not just followed by a second one, since a lookup could find
    // the first. The 8 characters include the '=', so a name such as APPDATA_X stays.
    if (std::strncmp(*e, "APPDATA=", 8) != 0) env_s.emplace_back(*e);
  }
  env_s.push_back("APPDATA=" + app_data.string());
  env_s.insert(env_s.end(), env.begin(), env.end());
  start(std::move(argv_s), std::move(env_s));
}

Child::Child(Exact exact, std::vector<std::string> args, std::vector<std::string> env) {
  std::vector<std::string> argv_s{exact.executable.empty() ? std::string(VYR_DESKTOP_EXE)
                                                           : exact.executable.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> dropped{"APPDATA",       "VYR_DATA_DIR",    "HOME",
                                   "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"};
  // "EXTRA=given" gives "EXTRA". An entry without '=' is taken whole, since find then returns
  // npos.
  for (const auto& e : env) dropped.push_back(e.substr(0, e.find('=')));
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    // Whole names are compared: HOME is dropped, HOMEPAGE would stay.
    if (std::find(dropped.begin(), dropped.end(), name) == dropped.end()) env_s.emplace_back(entry);
  }
  env_s.insert(env_s.end(), env.begin(), env.end());
  start(std::move(argv_s), std::move(env_s));
}

void Child::start(std::vector<std::string> argv_s, std::vector<std::string> env_s) {
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps the child from inheriting the pipes' original ends. If it held the write end
  // of its own input, it would never see end of file there. The dup2 copies on 0, 1 and 2 do not
  // carry the flag and stay open.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> argv;
  // These pointers lead into the strings of argv_s and env_s, which must stay unchanged until the
  // spawn has returned.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  // posix_spawn does not search PATH, so the first argument must be a path to the program.
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) std::abort();
  // The parent then closes its copies of the child's ends: while it held a write end, the reader
  // of that pipe would never reach end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  // The thread owns the descriptor from here on; read_into closes it when the stream ends.
  out_reader_ = std::thread([this, fd = out[0]] { read_into(fd, out_); });
  err_reader_ = std::thread([this, fd = err[0]] { read_into(fd, err_); });
}

Child::~Child() {
  // A set status_ means the child is already reaped and its pid may belong to another process, so
  // no signal is sent then.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    (void)wait_exit();
  }
  close_stdin();
  // Destroying a std::thread that is still joinable ends the whole program, so both are joined
  // first.
  join_readers();
}

void Child::read_into(int fd, std::string& into) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // The lock is taken only after read returns, so a silent child does not block out(), err() or
    // the waits.
    std::lock_guard lock(mutex_);
    into.append(buffer, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
}

void Child::write_stdin(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(in_, text.data(), text.size());
    if (n <= 0) return;
    // A pipe may take only part of the text; what was written is cut off and the loop goes on with
    // the rest.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Child::close_stdin() {
  if (in_ >= 0) ::close(in_);
  // Makes a second call harmless: finish closes the input, and the destructor calls this again.
  in_ = -1;
}

void Child::signal(int sig) { ::kill(pid_, sig); }

std::optional<int> Child::wait_exit(std::chrono::milliseconds limit) {
  // A child can be reaped only once, so the status is kept and later calls answer from it.
  if (status_) return status_;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status;
      return status_;
    }
    // The limit is checked after waitpid, so even a limit of zero looks at the child once.
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Child::wait_stderr(const std::function<bool(const std::string&)>& pred,
                        std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate is tried before any sleep, so text that came earlier counts. It runs with mutex_
  // held and must not call out() or err(), which lock the same mutex.
  return changed_.wait_for(lock, limit, [&] { return pred(err_); });
}

bool Child::wait_stderr_contains(std::string_view text, std::chrono::milliseconds limit) {
  return wait_stderr([text](const std::string& e) { return e.find(text) != std::string::npos; },
                     limit);
}

bool Child::wait_stdout_contains(std::string_view text, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return out_.find(text) != std::string::npos; });
}

std::string Child::out() {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string Child::err() {
  std::lock_guard lock(mutex_);
  return err_;
}

void Child::join_readers() {
  // The join ends when the stream does, that is, once no process holds its write end any more.
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

bool wait_until(const std::function<bool()>& holds, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (holds()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Finished run_server_cli(std::vector<std::string> args, const std::filesystem::path& app_data,
                        std::string stdin_text) {
  Child child(std::move(args), app_data);
  // The readers are already running, so the child's output is drained while its input is being
  // written.
  child.write_stdin(stdin_text);
  return finish(child);
}

std::string without_log(const std::string& err) {
  std::string out;
  std::size_t pos = 0;
  while (pos < err.size()) {
    std::size_t end = err.find('\n', pos);
    // The newline belongs to its line: "a\nb" gives "a\n" (end 2) and then "b" (end 3, the size).
    end = end == std::string::npos ? err.size() : end + 1;
    std::string_view line(err.data() + pos, end - pos);
    if (!(line.starts_with("[") && line.find("] [vyr_") != std::string_view::npos)) out += line;
    pos = end;
  }
  return out;
}

Finished finish(Child& child) {
  Finished f;
  child.close_stdin();
  const auto status = child.wait_exit();
  if (!status) return f;  // the destructor kills it
  child.join_readers();   // everything written before the exit
  // A child ended by a signal gives -1 but keeps its texts; one that ran out of time gives -1 with
  // both empty.
  f.exit_code = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  f.out = child.out();
  f.err = child.err();
  return f;
}

Interrupted interrupt_when(Child& child, const std::function<bool()>& done,
                           std::chrono::milliseconds limit) {
  Interrupted r;
  r.done = wait_until(done, limit);
  // Sent even when the limit passed first, so that the child is stopped and its output can still
  // be examined.
  child.signal(SIGINT);
  r.finished = finish(child);
  return r;
}

std::string sh_quoted(const std::string& s) { return "'" + s + "'"; }

std::string tmux(const std::string& socket, const std::string& args) {
  std::string out;
  // tmux's own error messages are merged into the returned text.
  FILE* f = ::popen(("tmux -L " + socket + " " + args + " 2>&1").c_str(), "r");
  if (f == nullptr) return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) out.append(buffer, n);
  ::pclose(f);
  return out;
}

TmuxSession::TmuxSession(std::string socket, const std::string& shell_command)
    : socket_(std::move(socket)) {
  // -f /dev/null keeps the user's tmux settings out, and -d needs no terminal of the test's own.
  // The session name is the target that send_keys and pane use.
  tmux(socket_, "-f /dev/null new-session -d -s test -x 200 -y 50 " + sh_quoted(shell_command));
}

TmuxSession::~TmuxSession() { tmux(socket_, "kill-server"); }

void TmuxSession::send_keys(const std::string& keys) { tmux(socket_, "send-keys -t test " + keys); }

std::string TmuxSession::pane() { return tmux(socket_, "capture-pane -p -J -S - -t test"); }

bool TmuxSession::wait_pane_contains(std::string_view text, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pane().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    // Each look starts a shell and a tmux client, so the pause is longer than in wait_until.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace vyr_server::testing
