/*
 * Starts programs with fork and execve and follows them through a pidfd. spawn() prepares
 * arguments, environment and descriptors in the parent, forks, then blocks on a close-on-exec
 * report pipe: end of file stands for a started program, two integers for the failed stage and its
 * errno. The resulting Child holds the pid, the pidfd and the parent's pipe ends. The wait calls
 * all reap through try_wait(), which stores the status; after that the pid is no longer signalled
 * or waited on, since the system may reuse it.
 */
#include "os/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/time.h"

extern char** environ;

namespace vyr_core::process {

namespace asio = boost::asio;

namespace {

Error errno_error(int e) { return error_from(std::error_code(e, std::system_category())); }

// A descriptor closed on scope exit unless released.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // 0 is a valid descriptor, so -1 marks an empty holder.
  int fd_ = -1;
};

struct PipeEnds {
  Fd read;
  Fd write;
};

Result<PipeEnds> make_pipe() {
  int fds[2];
  // The flag is set in the same call as the creation, so a fork on another thread cannot carry
  // these ends into its own program in between.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_error(errno));
  return PipeEnds{Fd(fds[0]), Fd(fds[1])};
}

// The executable that execve is to run: a name without a slash is looked up in PATH the
// way a shell would, but here in the parent, since the child may only make
// async-signal-safe calls.
Result<std::string> resolve_program(const std::filesystem::path& program) {
  std::string p = program.string();
  if (p.empty()) return std::unexpected(errno_error(ENOENT));
  // Passed on unchecked: execve reports what is wrong with it. A relative path is resolved after
  // the child's chdir, hence against working_dir.
  if (p.find('/') != std::string::npos) return p;
  const char* path_env = std::getenv("PATH");
  std::string_view dirs = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  bool denied = false;
  while (true) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty PATH element means the current folder: in "/bin::/usr/bin" the middle one yields
    // the bare name.
    std::string candidate = dir.empty() ? p : std::string(dir) + "/" + p;
    if (::access(candidate.c_str(), F_OK) == 0) {
      std::error_code ec;
      // A folder can pass the X_OK test because it is searchable, so folders are ruled out first.
      if (!std::filesystem::is_directory(candidate, ec)) {
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        // The search goes on, since a later folder may hold an executable file of that name.
        // EACCES is reported only when none does.
        denied = true;
      }
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::unexpected(errno_error(denied ? EACCES : ENOENT));
}

// This process's environment with the command's variables set.
std::vector<std::string> child_environment(const Command& command) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // Whole names are compared: setting A drops an inherited A=0 but keeps AB=2.
    for (const auto& [k, v] : command.env) replaced = replaced || k == name;
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [k, v] : command.env) out.push_back(k + "=" + v);
  return out;
}

// What the child reports through the error pipe when it cannot start the program.
enum ChildStage : int { kStageChdir = 1, kStageExec = 2, kStageSetup = 3 };

// Two integers are far below PIPE_BUF, so the parent receives them in one piece. _exit skips exit
// handlers and stdio flushing, which would act on state copied from the parent.
[[noreturn]] void child_fail(int report_fd, int stage, int err) {
  int msg[2] = {stage, err};
  ssize_t ignored = ::write(report_fd, msg, sizeof msg);
  (void)ignored;
  ::_exit(127);
}

// Puts `fd` on `target` in the child without CLOEXEC. Async-signal-safe.
bool child_install(int fd, int target) {
  // dup2 onto the same number changes nothing and would leave CLOEXEC set, so the flag is cleared
  // directly. A real duplicate starts without it.
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

// The child between fork and exec: only async-signal-safe calls, no allocation.
[[noreturn]] void run_child(int report_fd, pid_t parent, const int stdio[3], const char* cwd,
                            const char* program, char* const* argv, char* const* envp) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report_fd, kStageSetup, errno);
  // The parent may have died before prctl took effect; its death signal would never come.
  if (::getppid() != parent) ::_exit(127);

  // Ignored signals stay ignored across execve, so without this loop the child would inherit the
  // SIGPIPE setting of ignore_sigpipe().
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);  // fails harmlessly on some
  // The mask of blocked signals survives execve too.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // A stream to be inherited has -1 here and keeps the parent's descriptor.
  for (int i = 0; i < 3; ++i) {
    if (stdio[i] >= 0 && !child_install(stdio[i], i)) child_fail(report_fd, kStageSetup, errno);
  }
  if (cwd && ::chdir(cwd) != 0) child_fail(report_fd, kStageChdir, errno);
  // Descriptors this process opened without CLOEXEC (other libraries) stay out of the child.
  ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
  ::execve(program, argv, envp);
  // Reached only when execve failed. The report descriptor still works because close_range merely
  // marked descriptors to be closed at exec.
  child_fail(report_fd, kStageExec, errno);
}

// One field is set for an ended process: "exit 42" gives code 42, a SIGKILL gives signal 9.
ExitStatus status_of(int wstatus) {
  ExitStatus s;
  if (WIFEXITED(wstatus)) s.code = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) s.signal = WTERMSIG(wstatus);
  return s;
}

}  // namespace

std::string ExitStatus::render() const {
  if (code) return "exit code " + std::to_string(*code);
  if (signal) return "killed by signal " + std::to_string(*signal);
  return "unknown exit status";
}

void ignore_sigpipe() {
  // Only the first call acts, so a SIGPIPE handler that other code installs later is not
  // overwritten by the next spawn.
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction ign;
    std::memset(&ign, 0, sizeof ign);
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ign, nullptr);
  });
}

Result<Child> spawn(const asio::any_io_executor& ex, const Command& command) {
  ignore_sigpipe();
  auto program = resolve_program(command.program);
  if (!program) return std::unexpected(std::move(program.error()));

  // Everything the child needs is built here, before the fork.
  std::vector<std::string> arg_texts;
  // argv[0] stays the name as given, while execve gets the resolved path.
  arg_texts.push_back(command.program.string());
  arg_texts.insert(arg_texts.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  // Pointers are taken only once arg_texts is complete: growth can move the strings, and a short
  // string keeps its text inside the object.
  for (auto& a : arg_texts) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_texts = child_environment(command);
  std::vector<char*> envp;
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string cwd = command.working_dir ? command.working_dir->string() : std::string();

  // Parent ends (index 0: stdin's write end, 1 and 2: read ends) and child ends.
  Fd parent_end[3];
  Fd child_end[3];
  const Stdio modes[3] = {command.stdin_mode, command.stdout_mode, command.stderr_mode};
  // An early return closes the ends made for earlier streams through their Fd holders.
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::kPiped) {
      auto p = make_pipe();
      if (!p) return std::unexpected(std::move(p.error()));
      // The parent writes to stdin and reads the outputs, so the ends swap for index 0.
      parent_end[i] = i == 0 ? std::move(p->write) : std::move(p->read);
      child_end[i] = i == 0 ? std::move(p->read) : std::move(p->write);
    } else if (modes[i] == Stdio::kNull) {
      int fd = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (fd < 0) return std::unexpected(errno_error(errno));
      child_end[i] = Fd(fd);
    }
  }
  auto report = make_pipe();
  if (!report) return std::unexpected(std::move(report.error()));
  const int stdio[3] = {child_end[0].get(), child_end[1].get(), child_end[2].get()};

  // Taken before the fork so that the child can compare it with getppid() and notice a parent that
  // has already gone.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(errno_error(errno));
  if (pid == 0) {
    run_child(report->write.get(), parent, stdio, command.working_dir ? cwd.c_str() : nullptr,
              program->c_str(), argv.data(), envp.data());
  }

  // A write end kept open here would stop the readers of stdout and stderr from ever seeing end of
  // file.
  for (auto& fd : child_end) fd.reset();
  // For the same reason the read below would hang after a successful execve if this end stayed
  // open.
  report->write.reset();
  int msg[2] = {0, 0};
  ssize_t got;
  do {
    got = ::read(report->read.get(), msg, sizeof msg);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    int ignored;
    // No Child exists yet to own the process, so it is reaped here.
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    Error e = errno_error(msg[1]);
    if (msg[0] == kStageChdir) return std::unexpected(std::move(e).context("enter " + cwd));
    return std::unexpected(std::move(e));
  }

  // An exited child keeps its pid until it is reaped, so a program that has already ended can
  // still be opened.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // Saved because kill and waitpid may overwrite errno.
    int err = errno;
    ::kill(pid, SIGKILL);
    int ignored;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(errno_error(err).context("watch child process"));
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  Child child(pid, Pipe(ex, pidfd));
  // release() passes ownership to the Pipe; otherwise both would close the same descriptor.
  if (parent_end[0].get() >= 0) child.stdin_.emplace(ex, parent_end[0].release());
  if (parent_end[1].get() >= 0) child.stdout_.emplace(ex, parent_end[1].release());
  if (parent_end[2].get() >= 0) child.stderr_.emplace(ex, parent_end[2].release());
  return child;
}

// Moving from an optional leaves it engaged, so exchange empties each member of the source. With
// pid -1 its destructor then has nothing to kill.
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::exchange(o.pidfd_, std::nullopt)),
      status_(std::exchange(o.status_, std::nullopt)),
      stdin_(std::exchange(o.stdin_, std::nullopt)),
      stdout_(std::exchange(o.stdout_, std::nullopt)),
      stderr_(std::exchange(o.stderr_, std::nullopt)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // The process held so far has to end before its pid is overwritten, or it would be left
    // without an owner.
    kill_and_reap();
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::exchange(o.pidfd_, std::nullopt);
    status_ = std::exchange(o.status_, std::nullopt);
    stdin_ = std::exchange(o.stdin_, std::nullopt);
    stdout_ = std::exchange(o.stdout_, std::nullopt);
    stderr_ = std::exchange(o.stderr_, std::nullopt);
  }
  return *this;
}

Child::~Child() { kill_and_reap(); }

void Child::kill_and_reap() noexcept {
  // A stored status means the pid is already reaped and may name another process, so it must not
  // be signalled.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int ignored;
    // Quick after SIGKILL: the process cannot catch it.
    while (::waitpid(pid_, &ignored, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  pidfd_.reset();
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return fail("no child process");
  int wstatus = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &wstatus, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(errno_error(errno));
  // With WNOHANG, 0 means that the child is still running.
  if (r == 0) return std::optional<ExitStatus>();
  status_ = status_of(wstatus);
  // Nothing needs the pidfd any more: later waits return the stored status before they would reach
  // it.
  pidfd_.reset();
  return status_;
}

// Polls first, so an exited child returns without suspending. The pidfd only wakes the loop and
// the next try_wait() does the reaping, which is why a cancelled wait loses no status.
asio::awaitable<Result<ExitStatus>> Child::wait() {
  while (true) {
    auto now = try_wait();
    if (!now) co_return std::unexpected(std::move(now.error()));
    if (*now) co_return **now;
    auto [ec] = co_await pidfd_->async_wait(Pipe::wait_read, asio::as_tuple(asio::use_awaitable));
    // Cancellation travels as an exception, apart from the errors in the Result.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return std::unexpected(error_from(ec));
  }
}

asio::awaitable<Result<std::optional<ExitStatus>>> Child::wait_for(
    std::chrono::steady_clock::duration limit) {
  // The outer layer of `r` tells whether the limit passed, the inner one whether wait() failed.
  auto r = co_await runtime::timeout(limit, wait());
  if (!r) co_return std::optional<ExitStatus>();
  if (!*r) co_return std::unexpected(std::move(r->error()));
  co_return std::optional<ExitStatus>(**r);
}

Result<> Child::kill() {
  if (status_ || pid_ <= 0) return {};
  if (::kill(pid_, SIGKILL) != 0) return std::unexpected(errno_error(errno));
  return {};
}

}  // namespace vyr_core::process
