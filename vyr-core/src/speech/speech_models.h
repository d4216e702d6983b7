#pragma once
// The speech folder: the transcriber, its libraries, the speech models and the files that
// say which model is selected. Plain synchronous file-system logic; nothing is cached but
// the `WhisperPaths` snapshot its caller holds.
//
// Files of the speech folder (names relative to it):
//   the runtime files of whisper_runtime_files() (whisper_platform.h)
//   runtime-version.txt      the installed runtime's version
//   model-id.txt             the selected model id, bare, no line end
//   ggml-<id>.bin            the model file of table row <id>
//   ggml-model.bin           a model without a table id, used when the selected one is absent
//   ffmpeg                   optional decoder program placed by the user
//   scratch/                 per-run files in_<n>.wav, in_<n>.txt, in_<n>.in.tmp
//   ggml-model.bin.download, whisper-runtime.zip.download, <name>.installing,
//   ggml-<id>.bin.previous   download and install temporaries
// A missing folder reads like an empty one; only ensure_whisper_dir and a transcription
// run create it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "errors.h"
#include "speech/transcription_status.h"

namespace vyr_core::speech {

namespace stdfs = std::filesystem;

// One row of the fixed table of offered models; rows never change.
struct SpeechModel {
  std::string_view id;
  std::string_view label;
  std::string_view url;
  std::string_view sha256;  // 64 lower-case hex digits of the file `url` serves
  std::uint64_t approx_bytes;
};

// The six rows, in the order of the status's cachedModelIds.
std::span<const SpeechModel> speech_models();

// The row whose id equals `id` byte for byte; else "unsupported speech model: <id>".
Result<const SpeechModel*> speech_model_by_id(std::string_view id);

// True for a table id, and for an id that cannot leave the speech folder when put into
// "ggml-<id>.bin" (no '/', '\\', NUL or ".."). Any other id is never installed.
bool speech_model_id_is_safe(std::string_view id);

// The three paths of every transcription operation; `model` was chosen when it was built.
struct WhisperPaths {
  stdfs::path dir;    // the speech folder
  stdfs::path cli;    // the transcriber in it
  stdfs::path model;  // the active model file (which may not exist)
};

// The active model: ggml-<selected>.bin when it is a file, else ggml-model.bin when it is
// one, else ggml-tiny.bin whether or not it exists. Never fails.
WhisperPaths whisper_paths_new(stdfs::path dir);
WhisperPaths whisper_paths_in_data_dir(const stdfs::path& data_dir);

// Creates the folder and its parents; context "create whisper data dir".
Result<> ensure_whisper_dir(const WhisperPaths& paths);

// model-id.txt trimmed, when it is a table id; "tiny" otherwise. Never fails.
std::string read_selected_speech_model_id(const WhisperPaths& paths);
// Every runtime file is a regular file (links followed).
bool whisper_runtime_installed(const WhisperPaths& paths);
bool speech_model_present(const WhisperPaths& paths);
// The selected id with its active file present, or ggml-<id>.bin present; false for an
// id that is not safe.
bool speech_model_installed(const WhisperPaths& paths, std::string_view id);
// dir/ggml-<id>.bin; none for an id that is not safe.
std::optional<stdfs::path> speech_model_cache_path(const WhisperPaths& paths, std::string_view id);
// runtime-version.txt trimmed; none when unreadable or blank.
std::optional<std::string> read_whisper_runtime_version(const WhisperPaths& paths);

// Bytes of the candidate model files (ggml-model.bin, ggml-tiny.bin and each table id's
// file) that are files and not the active model.
std::uint64_t unused_speech_model_bytes(const WhisperPaths& paths);
// Deletes those files in path order and returns the bytes freed; a failed deletion stops
// at once with context "remove <path>" (earlier deletions stay).
Result<std::uint64_t> remove_unused_speech_models(const WhisperPaths& paths);

// Writes `id` to model-id.txt after checking it is a table id ("unsupported speech
// model: <id>") and installed ("speech model <id> is not installed"); a write failure has
// context "select cached speech model". The folder is not created; `paths` is unchanged.
Result<> select_cached_speech_model(const WhisperPaths& paths, std::string_view id);

// The status as the interface shows it; `ffmpeg_present` is find_ffmpeg's answer, asked
// by the caller because it may start a program.
TranscriptionStatus collect_transcription_status(const WhisperPaths& paths, bool ffmpeg_present);

// Whether the path names a regular file, links followed; every error answers false.
bool is_file(const stdfs::path& path);

}  // namespace vyr_core::speech
