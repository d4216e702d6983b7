/*
 * Checks the speech folder's rules against real files, with a new temporary folder for each test
 * or table case. A test writes the files, builds WhisperPaths from them and then compares answers
 * or what is left on disk. The paths are built after the model files are written, because the
 * active model is chosen at that moment.
 */
#include "speech/speech_models.h"

#include <gtest/gtest.h>

#include "speech/transcription_status.h"
#include "speech/whisper_platform.h"
#include "temp_dir.h"

namespace vyr_core::speech {
namespace {

using testing::TempDir;
using testing::write_text;

// Writes the first `how_many` runtime files in list order, so the number must not exceed the
// list's length. The content is arbitrary, as only the presence of regular files is tested.
void install_runtime(const std::filesystem::path& dir, std::size_t how_many = 5) {
  std::filesystem::create_directories(dir);
  for (std::size_t i = 0; i < how_many; ++i) write_text(dir / whisper_runtime_files()[i], "x");
}

TEST(SpeechModels, NoFolderReadsAsEmpty) {
  TempDir tmp;
  auto paths = whisper_paths_in_data_dir(tmp.path());
  EXPECT_EQ(paths.model, tmp / "whisper" / "ggml-tiny.bin");
  // Comparing the whole text also pins the key order and shows that absent values are written as
  // null instead of being left out.
  EXPECT_EQ(transcription_status_reply(collect_transcription_status(paths, false)),
            R"({"cliPresent":false,"runtimeVersion":null,"modelPresent":false,)"
            R"("modelSizeBytes":null,"modelId":"tiny","modelLabel":")"
            "Tiny \u00b7 Fast \u00b7 Multilingual"
            R"(","cachedModelIds":[],"unusedModelBytes":0,"dir":")" +
                (tmp / "whisper").string() + R"(","ffmpegPresent":false})");
  // Building the paths and reading the status must not create the folder.
  EXPECT_FALSE(std::filesystem::exists(tmp / "whisper"));
}

TEST(SpeechModels, SelectedIdIsTrimmedTableIdElseTiny) {
  struct Case {
    const char* file;
    // Trimming is the only leniency: a different case, an unknown id, an empty file and the byte
    // 0xFF, which is never valid UTF-8, all give "tiny".
    const char* id;
  } cases[] = {{"base.en\n  ", "base.en"},
               {"Base", "tiny"},
               {"large", "tiny"},
               {"", "tiny"},
               {"\xff", "tiny"}};
  for (const auto& c : cases) {
    TempDir tmp;
    write_text(tmp / "model-id.txt", c.file);
    EXPECT_EQ(read_selected_speech_model_id(whisper_paths_new(tmp.path())), c.id) << c.file;
  }
}

TEST(SpeechModels, ActiveModelFallbacksCountAsInstalledAndNotUnused) {
  TempDir tmp;
  write_text(tmp / "model-id.txt", "small");
  write_text(tmp / "ggml-model.bin", "12345");
  auto paths = whisper_paths_new(tmp.path());
  EXPECT_EQ(paths.model, tmp / "ggml-model.bin");
  auto status = collect_transcription_status(paths, false);
  // "small" is listed although ggml-small.bin is missing, because the active ggml-model.bin stands
  // in for it. For the same reason its 5 bytes are not unused and removal leaves it alone.
  EXPECT_EQ(status.cachedModelIds, std::vector<std::string>{"small"});
  EXPECT_EQ(status.unusedModelBytes, 0u);
  EXPECT_EQ(remove_unused_speech_models(paths), 0u);
  EXPECT_TRUE(std::filesystem::exists(tmp / "ggml-model.bin"));
}

TEST(SpeechModels, UnusedModelsAreCountedAndRemovedButFoldersAndOthersStay) {
  TempDir tmp;
  write_text(tmp / "model-id.txt", "base");
  write_text(tmp / "ggml-base.bin", "active");
  write_text(tmp / "ggml-tiny.bin", "123");
  write_text(tmp / "notes.bin", "keep");
  // A folder bearing a candidate's name is not a regular file, so it is neither counted nor
  // deleted.
  std::filesystem::create_directory(tmp / "ggml-small.bin");
  auto paths = whisper_paths_new(tmp.path());
  // Only the 3 bytes of ggml-tiny.bin count: ggml-base.bin is active and notes.bin is not a
  // candidate name.
  EXPECT_EQ(unused_speech_model_bytes(paths), 3u);
  EXPECT_EQ(remove_unused_speech_models(paths), 3u);
  EXPECT_FALSE(std::filesystem::exists(tmp / "ggml-tiny.bin"));
  for (auto name : {"ggml-base.bin", "notes.bin", "ggml-small.bin", "model-id.txt"})
    EXPECT_TRUE(std::filesystem::exists(tmp / name)) << name;
}

TEST(SpeechModels, RuntimeNeedsAllFiveFiles) {
  TempDir tmp;
  install_runtime(tmp.path(), 4);
  EXPECT_FALSE(whisper_runtime_installed(whisper_paths_new(tmp.path())));
  // The second call rewrites the four files and adds the fifth, which alone turns the answer to
  // true.
  install_runtime(tmp.path(), 5);
  EXPECT_TRUE(whisper_runtime_installed(whisper_paths_new(tmp.path())));
}

TEST(SpeechModels, SelectingChecksTableAndInstalledFile) {
  TempDir tmp;
  write_text(tmp / "ggml-tiny.bin", "t");
  auto paths = whisper_paths_new(tmp.path());
  EXPECT_EQ(select_cached_speech_model(paths, "tiny.en").error().render(),
            "speech model tiny.en is not installed");
  EXPECT_EQ(select_cached_speech_model(paths, "huge").error().render(),
            "unsupported speech model: huge");
  ASSERT_TRUE(select_cached_speech_model(paths, "tiny"));
  EXPECT_EQ(testing::read_text(tmp / "model-id.txt"), "tiny");
}

TEST(SpeechModels, IdsThatCouldLeaveTheFolderNeverReachAPath) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "sub");
  write_text(tmp / "sub" / "x.bin", "m");
  write_text(tmp.path().parent_path() / "ggml-..bin", "m");
  auto paths = whisper_paths_new(tmp / "sub");
  for (std::string_view id : std::initializer_list<std::string_view>{
           "../sub/x", "a/b", "a\\b", std::string_view("a\0b", 3), ".."}) {
    EXPECT_FALSE(speech_model_installed(paths, id)) << id;
    EXPECT_FALSE(speech_model_cache_path(paths, id)) << id;
  }
  EXPECT_TRUE(speech_model_cache_path(paths, "tiny.en"));
  // This file lies beside the temporary folder, not inside it, so the test deletes it itself.
  std::filesystem::remove(tmp.path().parent_path() / "ggml-..bin");
}

}  // namespace
}  // namespace vyr_core::speech
