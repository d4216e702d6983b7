/*
 * Turns recorded audio into text by way of files. transcribe_audio claims a numbered WAV, lets
 * decode_audio_to_wav fill it and hands it to run_whisper_cli, which runs the transcriber and
 * reads the text file next to the WAV, or else the captured output. Both names share one stem, so
 * claiming the WAV reserves the pair. A process that runs out of time comes back as a successful
 * Result holding an empty optional, apart from one that failed to start.
 */
#include "speech/transcriber.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "os/file_handle.h"
#include "os/files.h"
#include "os/process_capture.h"
#include "speech/whisper_platform.h"
#include "text/utf8.h"

namespace vyr_core::speech {

namespace {

namespace stdfs = std::filesystem;

constexpr std::chrono::seconds kFfmpegProbeLimit{30};

std::uint64_t now_ns() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before 1970 gives a negative count; 0 is used instead of letting it wrap to a huge
  // number.
  return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

// Claims in_<n>.wav by creating it exclusively.
Result<stdfs::path> claim_scratch_wav(const stdfs::path& scratch) {
  // If in_100.wav is taken, the next try is in_101.wav. O_EXCL makes the check and the creation
  // one step, so two runs starting from the same number cannot both get it.
  for (std::uint64_t n = now_ns();; ++n) {
    auto wav = scratch / fmt::format("in_{}.wav", n);
    int fd = ::open(wav.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      // The descriptor is not needed further: the empty file itself holds the name until
      // transcribe_audio removes it.
      return wav;
    }
    // Other errors, such as a missing folder or denied access, would recur with the next number,
    // so they end the loop.
    if (errno != EEXIST) return fail(std::error_code(errno, std::system_category()));
  }
}

std::string trimmed_or_empty_marker(const std::string& text) {
  auto t = trim_white_space(text);
  return t.empty() ? std::string("(empty)") : std::string(t);
}

bool is_executable_file(const stdfs::path& p) {
  // The file test is needed because folders usually carry the execute bit too.
  return is_file(p) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<stdfs::path> find_ffmpeg(const WhisperPaths& paths) {
  auto own = paths.dir / ffmpeg_file_name();
  if (is_executable_file(own)) return own;
  process::Command probe{.program = std::string(ffmpeg_file_name()), .args = {"-version"}};
  auto run = process::run_captured_blocking(probe, kFfmpegProbeLimit, 0);
  // A failed start, a timeout and a non-zero exit all count as having no decoder.
  if (run && *run && (*run)->exit.success()) return stdfs::path(ffmpeg_file_name());
  return std::nullopt;
}

Result<std::string> run_whisper_cli(const WhisperPaths& paths, const stdfs::path& wav_path,
                                    const SpeechRunLimits& limits) {
  if (!whisper_runtime_installed(paths))
    return fail("{} not installed. Put {} in {}", whisper_cli_file_name(),
                fmt::join(whisper_runtime_files(), ", "), paths.dir.string());
  if (!is_file(paths.model))
    return fail("ggml-tiny.bin model not downloaded \u2014 enable in Settings first");
  // For in_7.wav the stem is in_7 and the text file in_7.txt: the transcriber is given the stem
  // and appends ".txt" itself.
  auto stem = wav_path;
  stem.replace_extension();
  auto txt = wav_path;
  txt.replace_extension("txt");
  std::error_code ignored;
  // A text file left from an earlier run would otherwise be taken for this run's result. Usually
  // there is none, so the error is ignored.
  stdfs::remove(txt, ignored);

  process::Command cmd{.program = paths.cli,
                       .args = {"-m", paths.model.string(), "-f", wav_path.string(), "-otxt", "-of",
                                stem.string(), "-nt", "-l", "auto"},
                       .working_dir = paths.dir};
  for (const auto& [k, v] : whisper_cli_env()) cmd.env.emplace_back(k, v);
  auto run = process::run_captured_blocking(cmd, limits.whisper);
  if (!run) return std::unexpected(std::move(run.error()).context("spawn whisper-cli"));
  if (!*run) {
    return fail("whisper-cli did not finish within {} minutes",
                std::chrono::duration_cast<std::chrono::minutes>(limits.whisper).count());
  }
  auto out = utf8_replace_invalid((*run)->out);
  auto err = utf8_replace_invalid((*run)->err);
  const auto& exit = (*run)->exit;
  if (!exit.success()) {
    // A recognised start failure gets its own message; the long form with command and both outputs
    // is for the rest.
    if (auto start = whisper_start_failure_message(exit, err, paths.dir)) return fail(*start);
    return fail("whisper-cli exited {}. cmd: {} {}. stderr: {}. stdout: {}",
                whisper_exit_code(exit), paths.cli.string(), fmt::join(cmd.args, " "),
                trimmed_or_empty_marker(err), trimmed_or_empty_marker(out));
  }
  // The file wins over the captured output. A blank file is a success with an empty transcript,
  // whereas no file and blank output is a failure.
  if (is_file(txt)) {
    auto file = files::FileHandle::open_read(txt);
    if (!file) return std::unexpected(std::move(file.error()).context("read whisper txt output"));
    auto bytes = file->read_to_end();
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto text = as_chars(*bytes);
    // Invalid bytes in the file are an error, while in the captured output they were already
    // replaced above.
    if (!utf8_is_valid(text)) return fail("stream did not contain valid UTF-8");
    return std::string(trim_white_space(text));
  }
  auto printed = trim_white_space(out);
  if (!printed.empty()) return std::string(printed);
  return fail("whisper-cli produced no output file ({}) and empty stdout", txt.string());
}

Result<std::string> transcribe_audio(const WhisperPaths& paths, Bytes audio,
                                     const SpeechRunLimits& limits) {
  if (auto made = ensure_whisper_dir(paths); !made) return std::unexpected(std::move(made.error()));
  auto scratch = paths.dir / "scratch";
  if (auto made = files::create_dirs(scratch); !made)
    return std::unexpected(std::move(made.error()));
  // Claimed only after both folders exist; the returns up to here leave no scratch file behind.
  auto wav = claim_scratch_wav(scratch);
  if (!wav) return std::unexpected(std::move(wav.error()));
  auto txt = *wav;
  txt.replace_extension("txt");

  auto ffmpeg = find_ffmpeg(paths);
  // The lambda keeps its early returns inside, so a failed decode also reaches the removal below.
  Result<std::string> result = [&]() -> Result<std::string> {
    if (auto decoded = decode_audio_to_wav(audio, *wav, ffmpeg, limits); !decoded)
      return std::unexpected(std::move(decoded.error()));
    return run_whisper_cli(paths, *wav, limits);
  }();
  // After a failed decode there may be no text file, and a failed removal must not replace the
  // run's own result.
  std::error_code ignored;
  stdfs::remove(*wav, ignored);
  stdfs::remove(txt, ignored);
  return result;
}

}  // namespace vyr_core::speech
