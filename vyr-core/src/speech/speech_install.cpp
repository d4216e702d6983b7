/*
 * Downloads the speech runtime and model, checks their SHA-256 and puts them in place. The
 * awaitable functions take the folder's lock, run a self-contained job on the blocking pool and
 * flatten the pool's result and the job's into one. Both jobs clear the old temporary, download,
 * compare the digest, and only then touch installed files. Progress goes out as events from within
 * the job; the final event is left to the caller.
 */
#include "speech/speech_install.h"

#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "log.h"
#include "os/files.h"
#include "runtime/locks.h"
#include "runtime/runtime.h"
#include "speech/runtime_archive.h"
#include "speech/whisper_platform.h"

#ifndef VYR_WHISPER_RUNTIME_URL
#define VYR_WHISPER_RUNTIME_URL ""
#endif
#ifndef VYR_WHISPER_RUNTIME_SHA256
#define VYR_WHISPER_RUNTIME_SHA256 ""
#endif

namespace vyr_core::speech {

namespace {

namespace asio = boost::asio;

// Both temporaries have fixed names, so without the lock two jobs in one folder could write over
// each other. Lying beside the target also lets the model move into place by a rename.
constexpr std::string_view kRuntimeTemp = "whisper-runtime.zip.download";
constexpr std::string_view kModelTemp = "ggml-model.bin.download";
constexpr std::uint64_t kModelProgressStep = 65'536;

constexpr DownloadTexts kRuntimeTexts{
    .start = "start Whisper runtime download",
    .status = "Whisper runtime download HTTP {}",
    .open = "open Whisper runtime temporary file",
    .chunk = "read Whisper runtime chunk",
    .write = "write Whisper runtime chunk",
    .read_back = "read downloaded Whisper runtime",
};
constexpr DownloadTexts kModelTexts{
    .start = "start model download",
    .status = "model download HTTP {}",
    .open = "open model tmp file",
    .chunk = "read chunk",
    .write = "write chunk",
    .read_back = "read downloaded model",
};

using FolderLock = runtime::Mutex<int>;

// One lock per speech folder for the life of the process.
std::shared_ptr<FolderLock> folder_lock(const std::filesystem::path& dir) {
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::shared_ptr<FolderLock>> locks;
  std::error_code ec;
  // Two spellings of one folder must give the same key, or they would get separate locks:
  // "/data/./speech" and "/data/speech" resolve to one path. weakly_canonical also accepts a
  // folder that does not exist yet.
  auto key = std::filesystem::weakly_canonical(dir, ec);
  if (ec) key = dir.lexically_normal();
  std::lock_guard guard(mutex);
  auto& slot = locks[key];
  if (!slot) slot = std::make_shared<FolderLock>(0);
  return slot;
}

void remove_quietly(const std::filesystem::path& p) {
  std::error_code ignored;
  std::filesystem::remove(p, ignored);
}

void emit_progress(InterfaceEvents& app, const std::optional<std::string>& stage,
                   std::uint64_t written, std::uint64_t total) {
  std::optional<std::string_view> s;
  if (stage) s = *stage;
  (void)app.emit_interface_event(kTranscriptionEvent, download_progress_event(s, written, total));
}

struct RuntimeJob {
  WhisperPaths paths;
  InterfaceEvents* app;
  SpeechSources sources;

  Result<> operator()() const {
    if (auto made = ensure_whisper_dir(paths); !made) return made;
    auto temp = paths.dir / kRuntimeTemp;
    remove_quietly(temp);
    // Without a digest to compare there would be no way to tell a wrong archive from the right
    // one, so the job refuses before it touches the network. Removal of a leftover temporary has
    // already been tried by then.
    if (sources.runtime_sha256.empty() || sources.runtime_url.empty()) {
      return fail(
          "Whisper runtime download refused: this build has no verified runtime archive "
          "(its address or SHA-256 is not configured)");
    }
    std::optional<std::string> stage("runtime");
    ChunkObserver every_chunk = [&](std::uint64_t written, std::uint64_t total) {
      emit_progress(*app, stage, written, total);
    };
    auto digest =
        download_to_file(sources.runtime_url, temp, kRuntimeTexts, sources.download, every_chunk);
    if (!digest) return std::unexpected(std::move(digest.error()));
    // This is a plain text comparison with lower-case hex, so the configured digest must be in
    // lower case as well.
    if (*digest != sources.runtime_sha256) {
      remove_quietly(temp);
      return fail("Whisper runtime verification failed; expected {}, got {}",
                  sources.runtime_sha256, *digest);
    }
    auto bytes = files::read_file(temp);
    if (!bytes)
      return std::unexpected(std::move(bytes.error()).context("open Whisper runtime archive"));
    auto installed = install_runtime_files(as_bytes(*bytes), paths.dir, whisper_runtime_files(),
                                           &whisper_runtime_file_is_program);
    if (!installed) return installed;
    // Written after the files are installed: if an earlier step fails, the previous version record
    // stays.
    auto recorded = files::write_file_all(paths.dir / "runtime-version.txt", kWhisperRuntimeTag);
    if (!recorded)
      return std::unexpected(std::move(recorded.error()).context("record Whisper runtime version"));
    remove_quietly(temp);
    return {};
  }
};

struct ModelJob {
  WhisperPaths paths;
  std::string id;
  InterfaceEvents* app;
  std::optional<std::string> stage;
  SpeechSources sources;

  Result<> operator()() const {
    if (auto made = ensure_whisper_dir(paths); !made) return made;
    const SpeechModel* row = nullptr;
    for (const auto& m : sources.models)
      if (m.id == id) row = &m;
    // The lookup comes before the download, so an unknown id costs no transfer, and address and
    // digest come from the same row.
    if (!row) return fail("unsupported speech model: {}", id);
    auto temp = paths.dir / kModelTemp;
    remove_quietly(temp);
    std::uint64_t last_event = 0;
    ChunkObserver every_64k = [&](std::uint64_t written, std::uint64_t total) {
      // With a total of 100,000 and writes reaching 40,000, 80,000 and 100,000, the first is
      // silent, the second passes the step of 65,536 and the third reports because it equals the
      // total. With no declared length total is 0, so a final part below the step goes unreported.
      if (written - last_event >= kModelProgressStep || written == total) {
        last_event = written;
        emit_progress(*app, stage, written, total);
      }
    };
    auto digest =
        download_to_file(std::string(row->url), temp, kModelTexts, sources.download, every_64k);
    if (!digest) return std::unexpected(std::move(digest.error()));
    if (*digest != row->sha256) {
      remove_quietly(temp);
      return fail(
          "speech model verification failed; the download may be incomplete or changed upstream");
    }
    auto cached = *speech_model_cache_path(paths, row->id);
    auto backup = cached;
    backup += ".previous";
    remove_quietly(backup);
    std::error_code ec;
    bool had_old = is_file(cached);
    // The old model steps aside under ".previous" instead of being overwritten, so that restore
    // can bring it back if a later step fails. With no old model there is nothing to move, and
    // restore does nothing.
    if (had_old) {
      std::filesystem::rename(cached, backup, ec);
      if (ec) return std::unexpected(error_from(ec).context("preserve old speech model"));
    }
    auto restore = [&] {
      std::error_code ignored;
      if (had_old) std::filesystem::rename(backup, cached, ignored);
    };
    std::filesystem::rename(temp, cached, ec);
    if (ec) {
      restore();
      return std::unexpected(error_from(ec).context("finalize speech model file"));
    }
    // The id is recorded once the model is in place. If that fails, the new file is removed before
    // the old one returns to its name; the backup is dropped only after the record is written.
    auto recorded = files::write_file_all(paths.dir / "model-id.txt", row->id);
    if (!recorded) {
      remove_quietly(cached);
      restore();
      return std::unexpected(std::move(recorded.error()).context("record selected speech model"));
    }
    remove_quietly(backup);
    return {};
  }
};

}  // namespace

json::Value download_progress_event(std::optional<std::string_view> stage, std::uint64_t written,
                                    std::uint64_t total) {
  json::Value::Object members{{"kind", json::Value("download-progress")},
                              {"written", json::Value(written)},
                              {"total", json::Value(total)}};
  // Without a stage the key is left out rather than sent as null. Appending it last is fine, as
  // the keys are sorted when written.
  if (stage) members.emplace_back("stage", json::Value(*stage));
  return json::Value::object(std::move(members));
}

json::Value download_complete_event() {
  return json::Value::object({{"kind", json::Value("download-complete")}});
}

json::Value download_error_event(std::string_view message) {
  return json::Value::object(
      {{"kind", json::Value("download-error")}, {"message", json::Value(message)}});
}

SpeechSources default_speech_sources() {
  return SpeechSources{.runtime_url = VYR_WHISPER_RUNTIME_URL,
                       .runtime_sha256 = VYR_WHISPER_RUNTIME_SHA256};
}

asio::awaitable<Result<>> install_whisper_runtime(WhisperPaths paths, InterfaceEvents& app,
                                                  SpeechSources sources) {
  auto lock = folder_lock(paths.dir);
  // Waiting here suspends the coroutine instead of blocking its thread. The guard must stay a
  // named local: it holds the lock across the pool run, until the coroutine ends.
  auto held = co_await lock->lock();
  RuntimeJob job{std::move(paths), &app, std::move(sources)};
  auto done = co_await runtime::run_blocking(std::move(job));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::move(*done);
}

asio::awaitable<Result<>> download_speech_model(WhisperPaths paths, std::string id,
                                                InterfaceEvents& app,
                                                std::optional<std::string> stage,
                                                SpeechSources sources) {
  auto lock = folder_lock(paths.dir);
  auto held = co_await lock->lock();
  ModelJob job{std::move(paths), std::move(id), &app, std::move(stage), std::move(sources)};
  auto done = co_await runtime::run_blocking(std::move(job));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::move(*done);
}

asio::awaitable<Result<>> install_whisper_runtime_and_model(WhisperPaths paths,
                                                            InterfaceEvents& app,
                                                            SpeechSources sources) {
  if (!whisper_runtime_installed(paths)) {
    // Paths and sources are copied because the model step may still need them. The lock is taken
    // inside each step, so another job for the folder may run between the two.
    auto runtime = co_await install_whisper_runtime(paths, app, sources);
    if (!runtime) co_return runtime;
  }
  if (speech_model_present(paths)) co_return Result<>();
  auto id = read_selected_speech_model_id(paths);
  co_return co_await download_speech_model(std::move(paths), std::move(id), app,
                                           std::string("model"), std::move(sources));
}

}  // namespace vyr_core::speech
