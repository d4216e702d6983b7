#pragma once
// What the speech folder needs of the operating system: the runtime's file names, how a
// failed start of the transcriber shows, the decoder program's name, and opening the
// folder in the file manager. One source per platform (whisper_platform_linux.cpp).

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "errors.h"
#include "os/process.h"

namespace vyr_core::speech {

// The runtime files, in the order they are tested, looked up in the archive and installed;
// the first is the transcriber. Linux: a shared build whose RUNPATH is $ORIGIN, so the
// libraries are found beside the executable.
std::span<const std::string_view> whisper_runtime_files();
std::string_view whisper_cli_file_name();
// Whether an installed runtime file is a program (mode 0755) rather than a library (0644).
bool whisper_runtime_file_is_program(std::string_view name);

// The decoder program's file name in the speech folder, and the bare name searched
// through PATH.
std::string_view ffmpeg_file_name();

// Variables added to the transcriber's environment: a crash never attaches a debugger.
std::span<const std::pair<std::string_view, std::string_view>> whisper_cli_env();

// The message for a transcriber that could not start because its libraries are missing
// or unusable (the loader's report on `stderr_text`); none for any other end. `dir` is the
// speech folder.
std::optional<std::string> whisper_start_failure_message(const process::ExitStatus& exit,
                                                         std::string_view stderr_text,
                                                         const std::filesystem::path& dir);
// The exit code as a shell shows it: the code, or 128 + N for death by signal N.
long long whisper_exit_code(const process::ExitStatus& exit);
// "exit code: N" or "signal: N (SIGNAME)".
std::string ffmpeg_exit_status_text(const process::ExitStatus& exit);

// Shows a folder in the user's file manager without waiting for it.
class FolderOpener {
 public:
  virtual ~FolderOpener() = default;
  // Fails with the system's text when the opener cannot be started.
  virtual Result<> open(const std::filesystem::path& folder) = 0;
};
// Linux: xdg-open, detached; its exit is reaped in the background and never read.
FolderOpener& system_folder_opener();

}  // namespace vyr_core::speech
