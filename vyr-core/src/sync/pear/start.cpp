/*
 * Turns sidecar paths and a seed into a running worker: the paths are put into launchable form,
 * the process is spawned, its output goes to two reader tasks and the seed goes down its stdin.
 * The launch functions nest: the step built for the shared start calls the one that records the
 * process id, which calls the one that spawns. From then on everything works through the shared
 * worker handle, whose status and start outcome tell how it fares; the process id serves to notice
 * an exit that the status has not shown.
 */
#include "sync/pear/start.h"

#include <sys/wait.h>

#include <variant>

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "os/files.h"
#include "profile/data_dir.h"
#include "runtime/task.h"
#include "sync/pear/hub.h"
#include "text/utf8.h"

namespace vyr_core::sync::pear {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

Result<std::string> load_or_create_pear_seed(const stdfs::path& path) {
  // The seed is the device's transport identity: only a missing or blank (or non-text)
  // file gets a new one. A file that exists but cannot be read ends the start, so that a
  // passing read failure never replaces the identity peers know.
  auto text = read_data_file(path);
  // Three results are told apart: an error ends here, while an empty optional (no file) and
  // unusable text both fall through to a new seed.
  if (!text) return std::unexpected(std::move(text.error()));
  if (*text && utf8_is_valid(**text)) {
    std::string_view trimmed = trim_white_space(**text);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  std::string seed = generate_secret_b64();
  if (path.has_parent_path()) {
    if (auto made = files::create_dirs(path.parent_path(), files::kOwnerOnlyDir); !made)
      return std::unexpected(std::move(made.error()));
  }
  files::AtomicWrite how;
  how.mode = files::kOwnerOnlyFile;
  how.flush = true;
  // Only a seed that was written is returned; otherwise the device would run under an identity
  // that the next start could not find again.
  if (auto wrote = files::write_file_atomic(path, seed, how); !wrote)
    return std::unexpected(std::move(wrote.error()));
  return seed;
}

namespace {

// UTF-16 code units of valid UTF-8 text.
std::size_t utf16_length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    // Continuation bytes (10xxxxxx) are skipped and the lead byte counts for the whole character:
    // "ü" (C3 BC) gives 1, a four-byte character (lead F0 or above) gives 2, its surrogate pair.
    if ((c & 0xC0) != 0x80) n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

// Folds only a to z, so the answer does not depend on the locale, and bytes of non-ASCII
// characters must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

bool is_reserved_device_name(std::string_view stem) {
  for (std::string_view r : {"CON", "PRN", "AUX", "NUL"}) {
    if (ascii_iequals(stem, r)) return true;
  }
  // Only the digits 1 to 9 make a port name: "LpT1" is reserved, "COM0" is not.
  if (stem.size() == 4 && stem[3] >= '1' && stem[3] <= '9') {
    return ascii_iequals(stem.substr(0, 3), "COM") || ascii_iequals(stem.substr(0, 3), "LPT");
  }
  return false;
}

bool is_ordinary_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (utf16_length(name) > 255) return false;
  for (unsigned char c : name) {
    if (c < 32) return false;
    if (std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  }
  // Windows drops a trailing dot or space once the verbatim prefix is gone, so such a name would
  // then mean another file.
  if (name.back() == '.' || name.back() == ' ') return false;
  // Without a dot, rfind gives npos and the stem is the whole name; "con.txt" gives "con" and is
  // refused despite its extension.
  std::string_view stem = name.substr(0, name.rfind('.'));
  return !is_reserved_device_name(stem);
}

}  // namespace

std::string simplify_launch_path(std::string_view path) {
  constexpr std::string_view kVerbatim = "\\\\?\\";
  // The UTF-8 check must come before utf16_length is used below, as that function trusts the lead
  // bytes.
  if (!path.starts_with(kVerbatim) || !utf8_is_valid(path)) return std::string(path);
  std::string_view rest = path.substr(kVerbatim.size());
  bool drive = rest.size() >= 3 &&
               ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z')) &&
               rest[1] == ':' && rest[2] == '\\';
  // The limit counts the path without its prefix: "C:\" plus two names of 130 and a separator is
  // 264 units, so that path is kept as it is.
  if (!drive || utf16_length(rest) > 260) return std::string(path);
  std::string_view names = rest.substr(3);
  while (!names.empty()) {
    auto sep = names.find('\\');
    std::string_view name = names.substr(0, sep);
    // A trailing separator is allowed; an empty part inside is not.
    if (!(name.empty() && sep == std::string_view::npos) && !is_ordinary_name(name))
      return std::string(path);
    if (sep == std::string_view::npos) break;
    names.remove_prefix(sep + 1);
  }
  return std::string(rest);
}

asio::awaitable<Result<std::shared_ptr<PearWorker>>> launch_pear_worker(stdfs::path runtime_path,
                                                                        stdfs::path bundle_path,
                                                                        std::string seed) {
  auto ex = co_await asio::this_coro::executor;
  std::string runtime_text = simplify_launch_path(runtime_path.string());
  std::string bundle_text = simplify_launch_path(bundle_path.string());
  process::Command command;
  command.program = runtime_text;
  command.args = {bundle_text};
  auto child = process::spawn(ex, command);
  if (!child) {
    co_return std::unexpected(std::move(child.error())
                                  .context(fmt::format("start Pear runtime {} with bundle {}",
                                                       runtime_text, bundle_text)));
  }
  // The streams are taken out of the child before the child itself is moved into the worker.
  auto in = child->take_stdin();
  if (!in) co_return fail("Pear runtime stdin unavailable");
  auto out = child->take_stdout();
  if (!out) co_return fail("Pear runtime stdout unavailable");
  auto err = child->take_stderr();
  if (!err) co_return fail("Pear runtime stderr unavailable");

  auto worker = std::make_shared<PearWorker>(std::move(*in), std::move(*child));
  // Both readers are spawned before "start" is written, so that output from the worker does not
  // sit unread in a full pipe while this waits on the write.
  runtime::spawn(ex, run_pear_stdout_reader(std::move(*out), worker));
  runtime::spawn(ex, run_pear_stderr_reader(std::move(*err)));
  PearCommand cmd = command::Start{std::move(seed)};
  auto wrote = co_await write_pear_command_line(worker, std::move(cmd));
  if (!wrote) co_return std::unexpected(std::move(wrote.error()));
  co_return worker;
}

namespace {

asio::awaitable<Result<std::shared_ptr<PearWorker>>> launch_process(SidecarPaths paths,
                                                                    PearTimings timings,
                                                                    std::string seed) {
  // Narrows the PearProcess to its worker, the type these steps are declared for. The process id
  // and the kept timings are dropped; the start passes its timings to the stop again.
  auto launching = launch_pear_process(std::move(paths), timings, std::move(seed));
  auto launched = co_await std::move(launching);
  if (!launched) co_return std::unexpected(std::move(launched.error()));
  co_return launched->worker();
}

// The outcome sticks, so a subscription taken after the launch still sees an early "ready".
asio::awaitable<Result<std::string>> await_process_ready(std::shared_ptr<PearWorker> worker) {
  co_return co_await await_pear_worker_ready(worker->start_outcome.subscribe());
}

}  // namespace

bool PearProcess::usable() const {
  auto status = worker_->status.value();
  if (std::holds_alternative<status::Failed>(status) ||
      std::holds_alternative<status::Stopped>(status)) {
    return false;
  }
  // Without a process of ours the status is the only evidence.
  if (pid_ <= 0) return true;
  // Looks without reaping: the process handle reaps it when the worker is stopped.
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return false;  // already reaped: gone
  }
  // With WNOHANG a call that finds no exit still succeeds and leaves si_pid 0. An exited worker
  // gives its pid, and does so again on a later call, because WNOWAIT leaves it waitable.
  return info.si_pid == 0;
}

asio::awaitable<Result<std::string>> PearProcess::await_ready() const {
  return await_process_ready(worker_);
}

asio::awaitable<void> PearProcess::stop(std::chrono::milliseconds limit) const {
  // The limit applies to this one stop: timings_ is copied, not changed.
  PearTimings timings = timings_;
  timings.stop = limit;
  return stop_pear_worker(worker_, timings);
}

std::shared_ptr<PearConnector> PearProcess::spawn_event_router(std::string local_url) const {
  return spawn_pear_event_router(worker_, std::move(local_url), timings_);
}

asio::awaitable<Result<PearProcess>> launch_pear_process(SidecarPaths paths, PearTimings timings,
                                                         std::string seed) {
  auto launched = co_await launch_pear_worker(std::move(paths.runtime_path),
                                              std::move(paths.bundle_path), std::move(seed));
  if (!launched) co_return std::unexpected(std::move(launched.error()));
  pid_t pid = 0;
  {
    // The id is copied out under the lock so that usable(), which is not a coroutine, can look at
    // the process without awaiting that lock. An empty child leaves 0.
    auto child = co_await (*launched)->child.lock();
    if (*child) pid = (*child)->id();
  }
  co_return PearProcess(std::move(*launched), pid, timings);
}

PearStartSteps<std::shared_ptr<PearWorker>> pear_process_steps() {
  return {.launch = launch_process, .await_ready = await_process_ready, .stop = stop_pear_worker};
}

Result<std::string> detail::settle_pear_ready_key(Result<std::string> ready,
                                                  const stdfs::path& key_path) {
  // The timeout's own text is replaced by a fixed one; the kind is kept, so callers can still tell
  // it from a worker failure.
  if (!ready && ready.error().kind() == ErrorKind::kTimedOut)
    return fail(ErrorKind::kTimedOut, "Pear worker startup timed out");
  if (!ready || key_path.empty()) return ready;
  // A failed write turns a ready worker into an error, upon which start_pear_worker stops it.
  if (auto wrote = files::write_file_atomic(key_path, *ready); !wrote)
    return std::unexpected(std::move(wrote.error()));
  return ready;
}

}  // namespace vyr_core::sync::pear
