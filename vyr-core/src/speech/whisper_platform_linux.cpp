/*
 * Gives the speech code its Linux answers: the runtime's file names and environment, the wording
 * for a child process that failed or ended, and opening a folder through xdg-open. One array of
 * runtime files feeds the name lookups, the program test and the missing-library message, so they
 * agree. Opening a folder starts a detached thread per call, and the caller waits just until that
 * thread reports whether the start worked.
 */
#include "speech/whisper_platform.h"

#include <string.h>

#include <array>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace vyr_core::speech {

namespace {

// whisper-cli must stay first, since the functions below take element 0 as the program. The
// missing-library message names the five by index, so a changed count needs that text changed too.
constexpr std::array<std::string_view, 5> kRuntimeFiles = {
    "whisper-cli", "libwhisper.so.1", "libggml.so.0", "libggml-base.so.0", "libggml-cpu.so.0"};

constexpr std::array<std::pair<std::string_view, std::string_view>, 1> kCliEnv = {
    {{"GGML_NO_BACKTRACE", "1"}}};

// The dynamic loader exits 127 and words its refusal on stderr.
constexpr int kLoaderExitCode = 127;
constexpr std::string_view kLoaderFailure = "error while loading shared libraries";
constexpr std::string_view kLoaderMissingFile = "cannot open shared object file";

boost::asio::awaitable<void> reap(process::Child child) { (void)co_await child.wait(); }

class XdgOpener final : public FolderOpener {
 public:
  // The opener runs on a thread of its own that reaps it: the child is tied to the thread
  // that spawned it, and the file manager it starts outlives both.
  Result<> open(const std::filesystem::path& folder) override {
    std::promise<Result<>> started;
    auto spawned = started.get_future();
    // folder is copied because the thread outlives this call. started is borrowed from the
    // caller's stack, which holds while get() below blocks, so the thread must set it on both
    // paths and leave it alone afterwards.
    std::thread([folder, &started] {
      boost::asio::io_context io;
      process::Command cmd{.program = "xdg-open",
                           .args = {folder.string()},
                           .stdin_mode = process::Stdio::kNull,
                           .stdout_mode = process::Stdio::kNull,
                           .stderr_mode = process::Stdio::kNull};
      auto child = process::spawn(io.get_executor(), cmd);
      if (!child) {
        started.set_value(std::unexpected(std::move(child.error())));
        return;
      }
      started.set_value({});
      boost::asio::co_spawn(io, reap(std::move(*child)), boost::asio::detached);
      // Returns once the child has exited and reap has finished, which ends the thread.
      io.run();
    }).detach();
    return spawned.get();
  }
};

}  // namespace

std::span<const std::string_view> whisper_runtime_files() { return kRuntimeFiles; }
std::string_view whisper_cli_file_name() { return kRuntimeFiles[0]; }
bool whisper_runtime_file_is_program(std::string_view name) { return name == kRuntimeFiles[0]; }
std::string_view ffmpeg_file_name() { return "ffmpeg"; }

std::span<const std::pair<std::string_view, std::string_view>> whisper_cli_env() { return kCliEnv; }

std::optional<std::string> whisper_start_failure_message(const process::ExitStatus& exit,
                                                         std::string_view stderr_text,
                                                         const std::filesystem::path& dir) {
  // Both signs are needed, because 127 alone could have another cause. The second phrase then
  // tells a missing library from an unusable one.
  if (exit.code != kLoaderExitCode || stderr_text.find(kLoaderFailure) == std::string_view::npos)
    return std::nullopt;
  if (stderr_text.find(kLoaderMissingFile) != std::string_view::npos) {
    return fmt::format(
        "whisper-cli couldn't start \u2014 a shared library it needs is missing. Extract every "
        "file of the Whisper runtime archive for Linux into {} ({}, {}, {}, {}, {}), or run the "
        "setup again.",
        dir.string(), kRuntimeFiles[0], kRuntimeFiles[1], kRuntimeFiles[2], kRuntimeFiles[3],
        kRuntimeFiles[4]);
  }
  return std::string(
      "whisper-cli couldn't start \u2014 a shared library it needs is damaged or not built for "
      "this system. Usually means a corrupted download, or files of a runtime for another "
      "platform. Run the setup again, or re-extract the Whisper runtime archive for Linux.");
}

long long whisper_exit_code(const process::ExitStatus& exit) {
  // Signal 9 gives 128 + 9 = 137. With neither signal nor code the result is -1.
  if (exit.signal) return 128LL + *exit.signal;
  return exit.code.value_or(-1);
}

std::string ffmpeg_exit_status_text(const process::ExitStatus& exit) {
  if (exit.signal) {
    // sigabbrev_np gives the name without its SIG, so 9 becomes "signal: 9 (SIGKILL)"; for a
    // number it does not know it returns null, shown as SIGUNKNOWN.
    const char* abbrev = ::sigabbrev_np(*exit.signal);
    return fmt::format("signal: {} (SIG{})", *exit.signal, abbrev ? abbrev : "UNKNOWN");
  }
  return fmt::format("exit code: {}", exit.code.value_or(-1));
}

FolderOpener& system_folder_opener() {
  static XdgOpener opener;
  return opener;
}

}  // namespace vyr_core::speech
