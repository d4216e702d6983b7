/*
 * Drives the transcription commands through a whole application that downloads from a loopback
 * HTTPS server instead of the real sources. SpeechApp builds the served files, their hashes and
 * the application in the order its members are declared. The tests then follow one path: a command
 * runs, its reply is checked, and the events it sent to the window are collected and compared.
 * They cover setting up and switching models, refusals with their error events, and a voice
 * message that ends up with the text written in the tiny model.
 */
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/command_test_support.h"
#include "commands/commands.h"
#include "harness.h"
#include "https_test_server.h"
#include "speech/audio_decode_internal.h"
#include "speech/whisper_platform.h"
#include "sync/blobs/blob.h"
#include "temp_dir.h"
#include "text/base64.h"
#include "zip_writer.h"

namespace vyr_desktop {
namespace {

namespace stdfs = std::filesystem;
namespace speech = vyr_core::speech;
using testing::args_of;
using testing::parse;
using testing::TestApp;
using vyr_core::json::Value;
using vyr_core::testing::read_text;

// Models the stand-in transcriber reads: its first line, then what it does. The base model
// is padded past several progress steps.
const std::string kTinyModel = "lmgg\ntranscript=  hello voice \n";
const std::string kBaseModel = "lmgg\ntranscript=base\n" + std::string(200'000, '#') + "\n";

// 0.25 s of a 440 Hz tone, written as the transcriber's own input: a WAV the built-in
// decoder reads.
std::string tone_wav(const stdfs::path& dir) {
  // 0.25f below is the loudness, not the length; a quarter second at 440 Hz makes 110 full waves.
  std::vector<float> samples(speech::detail::kWavRate / 4);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] =
        0.25f * static_cast<float>(std::sin(2 * M_PI * 440 * i / speech::detail::kWavRate));
  EXPECT_TRUE(speech::detail::write_wav(dir / "tone.wav", samples));
  return read_text(dir / "tone.wav");
}

// The loopback server with the runtime archive (the stand-in and library placeholders) and
// two models, and an application whose speech commands fetch from it.
struct SpeechApp {
  // The members depend on their order. The initialisers call route(), which needs the server, the
  // sources need the URLs, hashes and models, and the application's callback reads sources through
  // this. Being declared later, the application is also destroyed before the server and the
  // sources. As the callback holds this, the object must not be copied or moved.
  vyr_core::testing::HttpsTestServer server;
  std::string zip = [] {
    auto files = speech::whisper_runtime_files();
    std::vector<vyr_core::testing::ZipEntry> entries{
        {.name = "runtime/" + std::string(files[0]), .data = read_text(VYR_WHISPER_STANDIN)}};
    for (std::size_t i = 1; i < files.size(); ++i)
      entries.push_back({.name = "runtime/lib/" + std::string(files[i]), .data = "lib"});
    return vyr_core::testing::make_zip(entries);
  }();
  std::string tiny_url = route("/tiny.bin", kTinyModel);
  std::string base_url = route("/base.bin", kBaseModel);
  // The hashes come from the same bytes that are served, so verification passes unless a test
  // replaces a route afterwards.
  std::string tiny_sha = *vyr_core::sync::sha256_hex(vyr_core::as_bytes(kTinyModel));
  std::string base_sha = *vyr_core::sync::sha256_hex(vyr_core::as_bytes(kBaseModel));
  // approx_bytes is deliberately far from the real sizes; the progress totals checked later are
  // the real length, not 1.
  std::vector<speech::SpeechModel> models{
      {.id = "tiny", .label = "Tiny", .url = tiny_url, .sha256 = tiny_sha, .approx_bytes = 1},
      {.id = "base", .label = "Base", .url = base_url, .sha256 = base_sha, .approx_bytes = 1}};
  speech::SpeechSources sources{
      .runtime_url = route("/runtime.zip", zip),
      .runtime_sha256 = *vyr_core::sync::sha256_hex(vyr_core::as_bytes(zip)),
      .models = models,
      .download = {.ca_file = server.ca_file()}};
  TestApp app{
      {.register_bodies = [this](CommandRegistry& r) { register_speech_commands(r, sources); }}};
  stdfs::path dir = app.data_dir() / "whisper";

  // Serves the body in pieces of 65,536 bytes, so a large file arrives in several steps. The
  // 200,022 bytes of the base model make three full pieces and one of 3,414, enough for several
  // progress events.
  std::string route(std::string path, const std::string& body) {
    auto r = vyr_core::testing::body_route(body);
    r.piece = 65'536;
    server.route(path, std::move(r));
    return server.url(path);
  }
  Value status() {
    auto r = app.call("transcription_status");
    EXPECT_TRUE(r.ok) << r.text;
    return parse(r.text);
  }
  // The transcription events since the last call, as parsed payloads.
  std::vector<Value> events() {
    // seen_ is a position in the list of all window events, not just the transcription ones. It
    // moves to the end on each call, so an event is returned once and unrelated ones are not
    // scanned again.
    std::vector<Value> out;
    auto all = app.shell().emits();
    for (std::size_t i = seen_; i < all.size(); ++i)
      if (all[i].event == "transcription-event") out.push_back(parse(all[i].payload));
    seen_ = all.size();
    return out;
  }

 private:
  std::size_t seen_ = 0;
};

std::vector<std::string> texts(const Value& list) {
  std::vector<std::string> out;
  for (const auto& v : list.as_array()) out.push_back(v.as_string());
  return out;
}

std::vector<std::string> kinds(const std::vector<Value>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.find("kind")->as_string());
  return out;
}

TEST(TranscriptionCommands, SetUpSwitchAndCleanUpModelsFromTheServedFiles) {
  SpeechApp s;
  // A new folder already reports a selected model, "tiny", although nothing has been downloaded.
  auto empty = s.status();
  EXPECT_FALSE(empty.find("cliPresent")->as_bool());
  EXPECT_FALSE(empty.find("modelPresent")->as_bool());
  EXPECT_EQ(empty.find("modelId")->as_string(), "tiny");
  EXPECT_EQ(empty.find("dir")->as_string(), s.dir.string());
  EXPECT_TRUE(empty.find("cachedModelIds")->as_array().empty());

  // The runtime, then the selected model, then one completion.
  auto setup = s.app.call("transcription_setup");
  ASSERT_TRUE(setup.ok) << setup.text;
  EXPECT_EQ(setup.text, "null");
  auto events = s.events();
  ASSERT_FALSE(events.empty());
  std::vector<std::string> stages;
  // The last event is the completion and is left out. Repeated stages are folded into one, so the
  // number of progress steps does not matter, only that all runtime steps come before the model
  // steps.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].find("kind")->as_string(), "download-progress");
    if (stages.empty() || stages.back() != events[i].find("stage")->as_string())
      stages.push_back(events[i].find("stage")->as_string());
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"runtime", "model"}));
  EXPECT_EQ(events.back().find("kind")->as_string(), "download-complete");
  auto ready = s.status();
  EXPECT_TRUE(ready.find("cliPresent")->as_bool());
  EXPECT_TRUE(ready.find("modelPresent")->as_bool());
  EXPECT_EQ(ready.find("runtimeVersion")->as_string(), speech::kWhisperRuntimeTag);
  EXPECT_EQ(texts(*ready.find("cachedModelIds")), std::vector<std::string>{"tiny"});
  // The program must be executable by its owner after unpacking, or it could not be started for a
  // transcription.
  EXPECT_EQ(stdfs::status(s.dir / speech::whisper_cli_file_name()).permissions() &
                stdfs::perms::owner_exec,
            stdfs::perms::owner_exec);

  // A model not yet here is downloaded, its progress rising to its length.
  auto base = s.app.call("transcription_select_model", R"({"modelId":"base"})");
  ASSERT_TRUE(base.ok) << base.text;
  events = s.events();
  // At least three progress events and the completion.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(kinds(events).back(), "download-complete");
  std::uint64_t last = 0;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].find("stage")->as_string(), "model");
    EXPECT_EQ(events[i].find("total")->as_u64(), kBaseModel.size());
    // Strictly greater, starting from 0, so an event that reports nothing written or repeats a
    // count fails the test.
    EXPECT_GT(events[i].find("written")->as_u64(), last);
    last = events[i].find("written")->as_u64();
  }
  EXPECT_EQ(last, kBaseModel.size());
  auto switched = s.status();
  EXPECT_EQ(switched.find("modelId")->as_string(), "base");
  EXPECT_EQ(texts(*switched.find("cachedModelIds")), (std::vector<std::string>{"tiny", "base"}));
  // With "base" selected the unused model is "tiny", 31 bytes long.
  EXPECT_EQ(switched.find("unusedModelBytes")->as_u64(), kTinyModel.size());

  // A cached model is selected without a download.
  EXPECT_EQ(s.app.call("transcription_select_model", R"({"modelId":"tiny"})").text, "null");
  // No progress event, only the completion: the file was already in the folder.
  EXPECT_EQ(kinds(s.events()), std::vector<std::string>{"download-complete"});
  EXPECT_EQ(s.status().find("unusedModelBytes")->as_u64(), kBaseModel.size());
  // Selects "base" again so that "tiny" is the one to be removed; the events are dropped so the
  // next check starts clean.
  EXPECT_EQ(s.app.call("transcription_select_model", R"({"modelId":"base"})").text, "null");
  (void)s.events();

  // Removing the unused models answers the bytes freed and keeps the active one.
  auto freed = s.app.call("transcription_remove_unused_models");
  ASSERT_TRUE(freed.ok) << freed.text;
  // The reply is the plain number of bytes, here "31".
  EXPECT_EQ(freed.text, std::to_string(kTinyModel.size()));
  auto cleaned = s.status();
  EXPECT_EQ(texts(*cleaned.find("cachedModelIds")), std::vector<std::string>{"base"});
  EXPECT_EQ(cleaned.find("unusedModelBytes")->as_u64(), 0u);

  // The selected model downloaded again: progress without a stage.
  ASSERT_EQ(s.app.call("transcription_download_model").text, "null");
  events = s.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(kinds(events).back(), "download-complete");
  EXPECT_EQ(events.front().find("stage"), nullptr);
  // One download came from selecting "base" the first time and one from the explicit request;
  // selecting the cached copy added none.
  EXPECT_EQ(s.server.hits("/base.bin"), 2);

  // Deleting forgets the selection too.
  ASSERT_EQ(s.app.call("transcription_delete_model").text, "null");
  auto deleted = s.status();
  EXPECT_FALSE(deleted.find("modelPresent")->as_bool());
  // The answer returns to "tiny", as in a new folder, but its file was removed with the unused
  // models, so the cached list is empty.
  EXPECT_EQ(deleted.find("modelId")->as_string(), "tiny");
  EXPECT_TRUE(deleted.find("cachedModelIds")->as_array().empty());
  EXPECT_TRUE(s.events().empty());
}

TEST(TranscriptionCommands, RefusalsAnswerTheirTextAndEndWithOneErrorEvent) {
  SpeechApp s;
  // Replaces the body after the hash was computed, so the download succeeds but its content no
  // longer matches.
  s.server.route("/base.bin", vyr_core::testing::body_route("changed upstream"));
  // Bad arguments send no event, because they fail before the speech command runs. An unknown
  // model sends only the error. The changed base model is 16 bytes and arrives in one piece, hence
  // one progress event before the error.
  struct Case {
    std::string command;
    std::string args;
    std::string answer;
    std::vector<std::string> kinds;  // the transcription events it sent
  } cases[] = {
      {"transcription_select_model",
       "{}",
       "invalid args `modelId` for command `transcription_select_model`: command "
       "transcription_select_model missing required key modelId",
       {}},
      {"transcription_select_model",
       R"({"modelId":7})",
       "invalid args `modelId` for command `transcription_select_model`: invalid type: integer "
       "`7`, expected a string",
       {}},
      {"author_transcribe_voice",
       R"({"chatId":"c"})",
       "invalid args `messageId` for command `author_transcribe_voice`: command "
       "author_transcribe_voice missing required key messageId",
       {}},
      {"transcription_select_model",
       R"({"modelId":"huge"})",
       "unsupported speech model: huge",
       {"download-error"}},
      {"transcription_select_model",
       R"({"modelId":"base"})",
       "speech model verification failed; the download may be incomplete or changed upstream",
       {"download-progress", "download-error"}},
  };
  for (const auto& c : cases) {
    auto r = s.app.call(c.command, c.args);
    EXPECT_FALSE(r.ok) << c.command << " " << c.args;
    EXPECT_EQ(r.text, c.answer) << c.command << " " << c.args;
    auto events = s.events();
    EXPECT_EQ(kinds(events), c.kinds) << c.command << " " << c.args;
    if (!events.empty()) {
      // The window gets the same text as the caller of the command.
      EXPECT_EQ(events.back().find("message")->as_string(), c.answer) << c.command;
    }
  }
  // A download that failed verification must not be left under the model's final name, where it
  // could pass for a cached model.
  EXPECT_FALSE(stdfs::exists(s.dir / "ggml-base.bin"));
}

TEST(TranscriptionCommands, AVoiceMessageSentThroughTheCommandsGetsItsTranscript) {
  SpeechApp s;
  ASSERT_EQ(s.app.call("transcription_setup").text, "null");
  auto chat = testing::make_chat(s.app);
  vyr_core::testing::TempDir tmp;
  auto wav = tone_wav(tmp.path());
  auto sent = s.app.call(
      "author_send_voice",
      args_of(chat, R"("bytesB64":")" + vyr_core::base64_encode(vyr_core::as_bytes(wav)) + "\""));
  ASSERT_TRUE(sent.ok) << sent.text;
  auto voice_id = parse(sent.text).as_string();
  ASSERT_TRUE(s.app.call("author_send_text", args_of(chat, R"("text":"words")")).ok);
  // The text was sent last, so it is the last message in the view.
  auto text_id =
      testing::chat_view(s.app, chat).find("messages")->as_array().back().find("id")->as_string();

  // Only the first case may reach the transcriber; the other two must be refused before it starts,
  // which the log check at the end confirms.
  struct Case {
    std::string message;
    std::string answer;
  } cases[] = {
      {voice_id, "null"},
      {text_id, "not a voice message"},
      {"nope", "message not found"},
  };
  for (const auto& c : cases) {
    auto r =
        s.app.call("author_transcribe_voice", args_of(chat, R"("messageId":")" + c.message + "\""));
    EXPECT_EQ(r.text, c.answer) << c.message;
  }
  auto view = testing::chat_view(s.app, chat);
  for (const auto& m : view.find("messages")->as_array()) {
    if (m.find("id")->as_string() == voice_id) {
      // The model file holds "  hello voice " with spaces around it; the stored transcript has
      // them trimmed.
      EXPECT_EQ(m.find("transcript")->as_string(), "hello voice");
    } else {
      EXPECT_TRUE(m.find("transcript")->is_null());
    }
  }
  // The stand-in ran once, on the model the setup installed.
  auto log = read_text(s.dir / "invocations.log");
  EXPECT_NE(log.find("arg=" + (s.dir / "ggml-tiny.bin").string()), std::string::npos) << log;
  // Looks for a second "argc=" after the first; finding none means there was no second run, while
  // the check above shows that there was one.
  EXPECT_EQ(log.find("argc=", log.find("argc=") + 1), std::string::npos) << log;
}

}  // namespace
}  // namespace vyr_desktop
