/*
 * Resolves the speech folder into a WhisperPaths snapshot and answers questions about it by
 * looking at the disk again on each call. The snapshot fixes the active model file, while the
 * selected id is re-read from model-id.txt, so after a new selection the two can differ until
 * whisper_paths_new runs again. Counting and removing unused models walk the same candidate list
 * and skip the same active file, so the figure shown is what removal frees if the folder has not
 * changed in between.
 */
#include "speech/speech_models.h"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>
#include <fmt/std.h>

#include "os/files.h"
#include "speech/whisper_platform.h"
#include "text/utf8.h"

namespace vyr_core::speech {

namespace {

constexpr std::string_view kDefaultModelId = "tiny";
constexpr std::string_view kModelIdFile = "model-id.txt";
constexpr std::string_view kRuntimeVersionFile = "runtime-version.txt";
constexpr std::string_view kUntabledModelFile = "ggml-model.bin";

// Sizes and digests are the published figures of the files each address serves.
constexpr std::array<SpeechModel, 6> kModels = {{
    {"tiny", "Tiny \u00b7 Fast \u00b7 Multilingual",
     "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-tiny.bin",
     "be07e048e1e599ad46341c8d2a135645097a538221678b7acdd1b1919c6e1b21", 77691713},
    {"tiny.en", "Tiny \u00b7 Fast \u00b7 English only",
     "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-tiny.en.bin",
     "921e4cf8686fdd993dcd081a5da5b6c365bfde1162e72b08d75ac75289920b1f", 77704715},
    {"base", "Base \u00b7 Balanced \u00b7 Multilingual",
     "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-base.bin",
     "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe", 147951465},
    {"base.en", "Base \u00b7 Balanced \u00b7 English only",
     "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-base.en.bin",
     "a03779c86df3323075f5e796cb2ce5029f00ec8869eee3fdfb897afe36c6d002", 147964211},
    {"small", "Small \u00b7 Accurate \u00b7 Multilingual",
     "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-small.bin",
     "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b", 487601967},
    {"small.en", "Small \u00b7 Accurate \u00b7 English only",
     "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-small.en.bin",
     "c6138d6d58ecc8322097e0f987c32f1be8bb0a18532a3f88f734d1bbf9c41e5d", 487614201},
}};

// Compares bytes exactly, so "Base" finds nothing. The pointer refers to the constant table: it
// stays valid for the whole program and nobody frees it.
const SpeechModel* find_model(std::string_view id) {
  for (const auto& m : kModels)
    if (m.id == id) return &m;
  return nullptr;
}

// Puts `id` into the name unchecked, so a caller passes either a table id or one that
// speech_model_id_is_safe has accepted. "tiny.en" gives dir/ggml-tiny.en.bin.
stdfs::path model_file(const stdfs::path& dir, std::string_view id) {
  return dir / fmt::format("ggml-{}.bin", id);
}

// Takes the bare folder because whisper_paths_new needs the id before a WhisperPaths exists.
// Whatever the file holds, the result is a table id, and collect_transcription_status relies on
// that.
std::string selected_id_in(const stdfs::path& dir) {
  auto text = files::read_file(dir / kModelIdFile);
  if (!text || !utf8_is_valid(*text)) return std::string(kDefaultModelId);
  auto id = trim_white_space(*text);
  // `id` is a view into `text`, so it is copied into a string before `text` goes out of scope.
  return find_model(id) ? std::string(id) : std::string(kDefaultModelId);
}

// The canonical form when there is one, else the path as given: two names of one file
// compare equal, and a missing file still compares by its name.
stdfs::path identity_of(const stdfs::path& p) {
  std::error_code ec;
  auto c = stdfs::canonical(p, ec);
  return ec ? p : c;
}

std::vector<stdfs::path> candidate_files(const WhisperPaths& paths) {
  std::vector<stdfs::path> list{paths.dir / kUntabledModelFile, model_file(paths.dir, "tiny")};
  for (const auto& m : kModels) list.push_back(model_file(paths.dir, m.id));
  // Tiny is listed by name and again as a table row. Sorting puts the equal paths side by side,
  // which std::unique needs to drop one: 8 entries become 7, and tiny's bytes are not counted
  // twice. The sorted order is also the order of deletion.
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

std::uint64_t file_length(const stdfs::path& p) {
  std::error_code ec;
  auto n = stdfs::file_size(p, ec);
  // On an error file_size returns the largest value of its type, which would wrap the sums built
  // from it; 0 leaves them unchanged.
  return ec ? 0 : n;
}

}  // namespace

std::span<const SpeechModel> speech_models() { return kModels; }

Result<const SpeechModel*> speech_model_by_id(std::string_view id) {
  if (const auto* m = find_model(id)) return m;
  return fail("unsupported speech model: {}", id);
}

bool speech_model_id_is_safe(std::string_view id) {
  // An id outside the table, such as "large", can also pass. speech_model_installed may then
  // answer true for it, while select_cached_speech_model still refuses it.
  if (find_model(id)) return true;
  // The explicit length 3 keeps the NUL in the searched set; a view made from the literal alone
  // would end before it.
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
         id.find("..") == std::string_view::npos;
}

bool is_file(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::is_regular_file(path, ec);
}

WhisperPaths whisper_paths_new(stdfs::path dir) {
  WhisperPaths p;
  p.cli = dir / whisper_cli_file_name();
  // The fallbacks change the file, not the selection: with "small" selected, no ggml-small.bin and
  // a ggml-model.bin present, the active file is ggml-model.bin while the selected id stays
  // "small".
  auto own = model_file(dir, selected_id_in(dir));
  if (is_file(own)) {
    p.model = std::move(own);
  } else if (is_file(dir / kUntabledModelFile)) {
    p.model = dir / kUntabledModelFile;
  } else {
    p.model = model_file(dir, kDefaultModelId);
  }
  // Moved last, because the lines above still build their paths from `dir`.
  p.dir = std::move(dir);
  return p;
}

WhisperPaths whisper_paths_in_data_dir(const stdfs::path& data_dir) {
  return whisper_paths_new(data_dir / "whisper");
}

Result<> ensure_whisper_dir(const WhisperPaths& paths) {
  return with_context(files::create_dirs(paths.dir), "create whisper data dir");
}

std::string read_selected_speech_model_id(const WhisperPaths& paths) {
  return selected_id_in(paths.dir);
}

bool whisper_runtime_installed(const WhisperPaths& paths) {
  return std::ranges::all_of(whisper_runtime_files(),
                             [&](std::string_view f) { return is_file(paths.dir / f); });
}

bool speech_model_present(const WhisperPaths& paths) { return is_file(paths.model); }

bool speech_model_installed(const WhisperPaths& paths, std::string_view id) {
  if (!speech_model_id_is_safe(id)) return false;
  // Covers a selected model served by a fallback file: with "small" selected and only
  // ggml-model.bin present, "small" counts as installed without a ggml-small.bin.
  if (id == read_selected_speech_model_id(paths) && speech_model_present(paths)) return true;
  return is_file(model_file(paths.dir, id));
}

std::optional<stdfs::path> speech_model_cache_path(const WhisperPaths& paths, std::string_view id) {
  if (!speech_model_id_is_safe(id)) return std::nullopt;
  return model_file(paths.dir, id);
}

std::optional<std::string> read_whisper_runtime_version(const WhisperPaths& paths) {
  auto text = files::read_file(paths.dir / kRuntimeVersionFile);
  if (!text || !utf8_is_valid(*text)) return std::nullopt;
  auto v = trim_white_space(*text);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

std::uint64_t unused_speech_model_bytes(const WhisperPaths& paths) {
  // Comparing resolved paths rather than names also spares a candidate that is a link to the
  // active file, or the file an active link points to.
  auto active = identity_of(paths.model);
  std::uint64_t sum = 0;
  for (const auto& c : candidate_files(paths)) {
    if (!is_file(c) || identity_of(c) == active) continue;
    sum += file_length(c);
  }
  return sum;
}

Result<std::uint64_t> remove_unused_speech_models(const WhisperPaths& paths) {
  auto active = identity_of(paths.model);
  std::uint64_t freed = 0;
  for (const auto& c : candidate_files(paths)) {
    if (!is_file(c) || identity_of(c) == active) continue;
    // The length is read while the file still exists, but added to the total only once the
    // deletion has succeeded.
    auto length = file_length(c);
    std::error_code ec;
    stdfs::remove(c, ec);
    if (ec) return std::unexpected(error_from(ec).context(fmt::format("remove {}", c.string())));
    freed += length;
  }
  return freed;
}

Result<> select_cached_speech_model(const WhisperPaths& paths, std::string_view id) {
  // The table check comes first, so an unknown id is reported as unsupported rather than as not
  // installed.
  auto model = speech_model_by_id(id);
  if (!model) return std::unexpected(std::move(model.error()));
  if (!speech_model_installed(paths, id)) return fail("speech model {} is not installed", id);
  return with_context(files::write_file_all(paths.dir / kModelIdFile, id),
                      "select cached speech model");
}

TranscriptionStatus collect_transcription_status(const WhisperPaths& paths, bool ffmpeg_present) {
  TranscriptionStatus s;
  s.cliPresent = whisper_runtime_installed(paths);
  s.runtimeVersion = read_whisper_runtime_version(paths);
  s.modelPresent = speech_model_present(paths);
  std::error_code ec;
  auto size = stdfs::file_size(paths.model, ec);
  // Without a readable model file the size stays null, which keeps a missing file apart from an
  // empty one of 0 bytes.
  if (!ec) s.modelSizeBytes = size;
  s.modelId = read_selected_speech_model_id(paths);
  // The lookup cannot give null here, since read_selected_speech_model_id returns table ids only.
  s.modelLabel = std::string(find_model(s.modelId)->label);
  for (const auto& m : kModels)
    if (speech_model_installed(paths, m.id)) s.cachedModelIds.emplace_back(m.id);
  s.unusedModelBytes = unused_speech_model_bytes(paths);
  s.dir = paths.dir.string();
  s.ffmpegPresent = ffmpeg_present;
  return s;
}

}  // namespace vyr_core::speech
