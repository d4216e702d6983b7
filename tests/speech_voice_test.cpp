// Voice messages transcribed on real event logs: the commands' event sequences, the
// on-request path, the daemon's worker and dispatcher, and the whole way from an empty
// speech folder (setup over the loopback server) to one recorded MessageEdited.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "async_test.h"
#include "chat_log_events.h"
#include "https_test_server.h"
#include "json/write.h"
#include "os/process_capture.h"
#include "recorded_interface_events.h"
#include "speech/auto_transcribe.h"
#include "speech/speech_commands.h"
#include "storage/authoring.h"
#include "storage/recording.h"
#include "storage/sync_events.h"
#include "sync/blobs/blob.h"
#include "temp_dir.h"
#include "zip_writer.h"

namespace vyr_core::speech {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

using RecordedEvents = testing::RecordedInterfaceEvents;

// Stands between the open-folder command and the desktop: a request is noted and answered with
// success, so a test can compare the folders asked for without any window opening.
class RecordedOpener final : public FolderOpener {
 public:
  Result<> open(const stdfs::path& folder) override {
    opened.push_back(folder);
    return {};
  }
  std::vector<stdfs::path> opened;
};

// An AAC voice recording made by the real decoder program from a tone.
std::string voice_recording(const stdfs::path& dir) {
  // The name is fixed, so a second call in the same directory replaces the first file. Callers
  // keep the returned bytes, not the path.
  auto out = dir / "voice.m4a";
  // The -y flag lets ffmpeg overwrite a voice.m4a left by an earlier call; the daemon test makes
  // two recordings in one directory. The run is bounded to 60 seconds, so a stuck program fails
  // the test instead of hanging it.
  process::Command cmd{
      .program = "ffmpeg",
      .args = {"-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
               "sine=frequency=300:sample_rate=48000:duration=0.4", "-c:a", "aac", out.string()}};
  auto run = process::run_captured_blocking(cmd, std::chrono::seconds(60));
  EXPECT_TRUE(run && *run && (*run)->exit.success());
  return read_text(out);
}

constexpr std::string_view kChat = "c1";
constexpr std::string_view kLocal = "dev-local";
// The model file doubles as the script for the transcriber program the tests install: the
// transcript line is what it answers, and an exit line, used further down, makes it fail. The
// spaces around "hello voice" are deliberate, since the tests expect the recorded transcript
// without them.
const std::string kStandinModel = "lmgg\ntranscript=  hello voice \n";

// A data directory whose chat "c1" holds voice message "m1" from another device, its
// blob stored, and the speech commands' context over it.
struct VoiceChat {
  // Members are initialised in the order they are declared, and later ones use earlier ones: the
  // log needs the data path, the hash needs the audio, the recorder needs clock, log and both
  // buses. Keep that order when adding a member. The context below also holds addresses of its
  // siblings, so a copied VoiceChat would point back into the original.
  TempDir tmp;
  stdfs::path data = tmp / "data";
  stdfs::path blobs = data / "blobs";
  std::shared_ptr<storage::EventLog> log = storage::event_store_open(data / "events").value();
  std::string audio = voice_recording(tmp.path());
  std::string hash = *sync::sha256_hex(as_bytes(audio));
  // The starting timestamp, 10'000, lies above the 1000 to 3300 given to the events the tests
  // append by hand.
  HlcClock clock{std::string(kLocal), HlcTimestamp{10'000, 0, "dev-a"}};
  runtime::BroadcastSender<ChatEventWire> bus_sender{16};
  runtime::BroadcastSender<storage::SyncEvent> sync_sender{64};
  storage::BroadcastEventBus bus{bus_sender};
  storage::BroadcastSyncEvents announced{sync_sender};
  storage::Recorder recorder{clock, *log, bus, announced};
  storage::ProtectionKeystore keys;
  storage::StoreMessageAuthor author{recorder, keys, std::string(kLocal)};
  RecordedEvents app;
  RecordedOpener opener;
  // The download sources are left at their default here; tests that download replace them with
  // loopback addresses before their first command.
  SpeechCommandContext ctx{.data_dir = data,
                           .app = &app,
                           .opener = &opener,
                           .event_log = log.get(),
                           .blob_dir = blobs,
                           .keys = &keys,
                           .author = &author};

  VoiceChat() {
    append(testing::make_event("ChatMetadataChanged", "e0", kChat, 1000,
                               testing::metadata_payload(kChat, "Voice")));
    // The reference in the message and the key in the blob store are the same hash, which is how a
    // command gets from "voice/<hash>.m4a" to the stored audio.
    add_voice("e1", "m1", "voice/" + hash + ".m4a", 2000);
    EXPECT_TRUE(sync::blob_store_put_bytes(blobs, hash, "voice", as_bytes(audio)));
  }
  // ASSERT_TRUE returns from this function alone: a failed append marks the test as failed, but
  // the caller carries on.
  void append(const ChatEventWire& e) { ASSERT_TRUE(storage::event_log_append(*log, e)); }
  // Appends straight to the log, bypassing the recorder. With type "MessageEdited" and an id
  // already in the chat, the same message ends up naming another blob.
  void add_voice(std::string_view event_id, std::string_view id, std::string ref, std::int64_t ms,
                 std::string_view type = "MessageCreated") {
    Message m;
    m.id = id;
    m.chatId = kChat;
    m.type = MessageType::Voice;
    m.voiceFile = std::move(ref);
    m.createdAt = ms;
    append(testing::make_event(type, event_id, kChat, ms, message_to_json_value(m)));
  }
  // A runtime in data/whisper: the stand-in transcriber, library placeholders, a model.
  WhisperPaths install_standin(const std::string& model = kStandinModel) {
    auto dir = data / "whisper";
    stdfs::create_directories(dir);
    auto files = whisper_runtime_files();
    // The first runtime file is the program and the rest are libraries. Without overwrite_existing
    // a second call would throw, because the program is already there.
    stdfs::copy_file(VYR_WHISPER_STANDIN, dir / files[0], stdfs::copy_options::overwrite_existing);
    for (std::size_t i = 1; i < files.size(); ++i) write_text(dir / files[i], "lib");
    write_text(dir / "ggml-tiny.bin", model);
    return whisper_paths_new(dir);
  }
  // Type alone is not enough to find the edits made by transcription, because the worker test
  // appends MessageEdited events of its own. Those written under the local device id are the ones
  // counted.
  std::vector<ChatEventWire> edits() {
    std::vector<ChatEventWire> out;
    auto events = storage::event_log_read_chat(*log, kChat).value();
    for (auto& e : events)
      if (e.type == "MessageEdited" && e.originDevice == kLocal) out.push_back(e);
    return out;
  }
  std::optional<std::string> transcript_of(std::string_view id) {
    auto m = storage::load_chat_message(*log, kChat, id, std::nullopt);
    // An empty result covers both a message that cannot be loaded and one without a transcript.
    return m ? m->transcript : std::nullopt;
  }
};

// Name and arguments are taken by value so that they live in the coroutine frame for as long as
// the command runs; references to a caller's temporaries could dangle once it suspends.
asio::awaitable<CommandReply> call(const SpeechCommandContext* ctx, std::string name,
                                   json::Value args) {
  // An empty result means the name belongs to no speech command. That is turned into an error text
  // here, so callers handle one kind of failure.
  auto run = dispatch_speech_command(ctx, name, args);
  if (!run) co_return std::unexpected(std::string("no such command"));
  co_return co_await std::move(*run);
}

json::Value args_of(std::initializer_list<std::pair<std::string_view, std::string_view>> kv) {
  json::Value o = json::Value::object();
  for (auto [k, v] : kv) o.put(k, json::Value(v));
  return o;
}

TEST(SpeechVoice, SetupInstallsTheServedRuntimeAndModelThenTranscribesIntoOneEdit) {
  VoiceChat chat;
  testing::HttpsTestServer server;
  std::vector<testing::ZipEntry> entries;
  auto files = whisper_runtime_files();
  // The program and the libraries lie in different folders of the archive, while install_standin
  // puts the same names side by side in one directory. Setup therefore has to find its files by
  // more than a fixed archive path.
  entries.push_back({.name = "release/bin/" + std::string(files[0]),
                     .data = read_text(VYR_WHISPER_STANDIN),
                     .method = testing::ZipMethod::Deflate});
  for (std::size_t i = 1; i < files.size(); ++i)
    entries.push_back({.name = "release/lib/" + std::string(files[i]), .data = "lib"});
  auto zip = testing::make_zip(entries);
  server.route("/runtime.zip", testing::body_route(zip));
  server.route("/tiny.bin", testing::body_route(kStandinModel));
  auto model_url = server.url("/tiny.bin");
  auto model_sha = *sync::sha256_hex(as_bytes(kStandinModel));
  std::vector<SpeechModel> models{
      {.id = "tiny", .label = "Tiny", .url = model_url, .sha256 = model_sha, .approx_bytes = 30}};
  // The checksum is taken over the exact archive bytes being served, so changing an entry needs no
  // other edit. The client must be given the server's CA file, or the TLS handshake would reject
  // its certificate.
  chat.ctx.sources = SpeechSources{.runtime_url = server.url("/runtime.zip"),
                                   .runtime_sha256 = *sync::sha256_hex(as_bytes(zip)),
                                   .models = models,
                                   .download = {.ca_file = server.ca_file()}};
  // Declared after the chat and the server, so it is destroyed before them and its threads do not
  // outlive the objects they use.
  runtime::Runtime rt({.worker_threads = 2});

  auto setup = testing::run_on(rt, call(&chat.ctx, "transcription_setup", json::Value::object()));
  ASSERT_TRUE(setup) << setup.error();
  EXPECT_EQ(*setup, "null");
  auto kinds = chat.app.kinds();
  ASSERT_GE(kinds.size(), 3u);
  // Setup fetches two things, the runtime and the model, yet must report completion once, after
  // both. A complete event per download would make this count 2.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "download-complete"), 1);
  EXPECT_EQ(kinds.back(), "download-complete");
  auto paths = whisper_paths_in_data_dir(chat.data);
  EXPECT_TRUE(whisper_runtime_installed(paths));
  EXPECT_TRUE(speech_model_present(paths));

  auto status = testing::run_on(rt, call(&chat.ctx, "transcription_status", json::Value::object()));
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("\"cliPresent\":true"), std::string::npos) << *status;

  auto done = testing::run_on(rt, call(&chat.ctx, "author_transcribe_voice",
                                       args_of({{"chatId", kChat}, {"messageId", "m1"}})));
  ASSERT_TRUE(done) << done.error();
  auto edits = chat.edits();
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(chat.transcript_of("m1"), "hello voice");
  // Working files made for the transcription must be gone once the command has answered.
  EXPECT_TRUE(testing::list_names(paths.dir / "scratch").empty());
  auto log = read_text(paths.dir / "invocations.log");
  // The transcriber program logs its arguments, which proves that the model passed to it is the
  // file setup downloaded.
  EXPECT_NE(log.find("arg=" + (paths.dir / "ggml-tiny.bin").string()), std::string::npos) << log;
}

TEST(SpeechVoice, CommandsEndWithOneFinalEventAndTheOutermostText) {
  VoiceChat chat;
  testing::HttpsTestServer server;
  server.route("/tiny.bin", testing::body_route(kStandinModel));
  server.route("/base.bin", testing::body_route("changed upstream"));
  auto tiny_url = server.url("/tiny.bin");
  auto base_url = server.url("/base.bin");
  auto tiny_sha = *sync::sha256_hex(as_bytes(kStandinModel));
  // The base entry carries the hash of the tiny model while its address serves "changed upstream",
  // so downloading it has to fail verification.
  std::vector<SpeechModel> models{
      {.id = "tiny", .label = "Tiny", .url = tiny_url, .sha256 = tiny_sha, .approx_bytes = 30},
      {.id = "base", .label = "Base", .url = base_url, .sha256 = tiny_sha, .approx_bytes = 30}};
  // No route is registered for /none.zip, so setup ends with a 404 and the made-up checksum of 64
  // a's is not reached.
  chat.ctx.sources = SpeechSources{.runtime_url = server.url("/none.zip"),
                                   .runtime_sha256 = std::string(64, 'a'),
                                   .models = models,
                                   .download = {.ca_file = server.ca_file()}};
  runtime::Runtime rt({.worker_threads = 2});
  auto paths = whisper_paths_in_data_dir(chat.data);

  // The rows run in order against one data directory, so each starts from what the earlier ones
  // left; the delete comes last because the checks after the loop look for its effect. An empty
  // final_kind means the command must send no event at all, as when an argument is absent.
  struct Case {
    std::string name;
    json::Value args;
    std::string reply;  // "null", or the error text
    std::string final_kind;
  } cases[] = {
      {"transcription_setup", json::Value::object(), "Whisper runtime download HTTP 404 Not Found",
       "download-error"},
      {"transcription_download_model", json::Value::object(), "null", "download-complete"},
      {"transcription_select_model", args_of({{"modelId", "base"}}),
       "speech model verification failed; the download may be incomplete or changed upstream",
       "download-error"},
      {"transcription_select_model", args_of({{"modelId", "tiny"}}), "null", "download-complete"},
      {"transcription_select_model", args_of({{"modelId", "huge"}}),
       "unsupported speech model: huge", "download-error"},
      {"transcription_select_model", json::Value::object(),
       "invalid args `modelId` for command `transcription_select_model`", ""},
      {"author_transcribe_voice", args_of({{"chatId", kChat}}),
       "invalid args `messageId` for command `author_transcribe_voice`", ""},
      {"transcription_open_folder", json::Value::object(), "null", ""},
      {"transcription_delete_model", json::Value::object(), "null", ""},
  };
  for (auto& c : cases) {
    chat.app.clear();
    auto r = testing::run_on(rt, call(&chat.ctx, c.name, c.args));
    EXPECT_EQ(r ? *r : r.error(), c.reply) << c.name << " " << json::to_json_text(c.args);
    auto kinds = chat.app.kinds();
    if (c.final_kind.empty()) {
      EXPECT_TRUE(kinds.empty()) << c.name;
      continue;
    }
    ASSERT_FALSE(kinds.empty()) << c.name;
    EXPECT_EQ(kinds.back(), c.final_kind) << c.name;
    // Together with the check on the last event, this allows progress events before the final one
    // and nothing else. A failure followed by a completion, for example, would count 2.
    EXPECT_EQ(std::count_if(kinds.begin(), kinds.end(),
                            [](const std::string& k) { return k != "download-progress"; }),
              1)
        << c.name;
    if (c.final_kind == "download-error") {
      // The event must carry the same text as the command's reply. For model "huge" the message is
      // "unsupported speech model: huge" in both.
      EXPECT_EQ(chat.app.last(), std::string(kTranscriptionEvent) +
                                     " {\"kind\":\"download-error\",\"message\":" +
                                     json::to_json_text(json::Value(c.reply)) + "}");
    }
  }
  // The comparison covers the whole table: one request, from the open-folder row, for the runtime
  // directory.
  EXPECT_EQ(chat.opener.opened, std::vector<stdfs::path>{paths.dir});
  EXPECT_FALSE(stdfs::exists(paths.dir / "ggml-tiny.bin"));
  EXPECT_FALSE(stdfs::exists(paths.dir / "model-id.txt"));
  // An unknown name gives no awaitable at all, which is different from a known command that
  // answers with an error.
  EXPECT_FALSE(dispatch_speech_command(&chat.ctx, "transcription_unknown", json::Value::object()));
}

TEST(SpeechVoice, OnRequestRefusalsAndUpperCaseReference) {
  VoiceChat chat;
  chat.install_standin();
  std::string upper = chat.hash;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The blob is stored under the lower-case hash, so m2 succeeds only if the reference is matched
  // without regard to case. By contrast, m3 has a well-formed hash with no blob behind it, and m4
  // has no hash at all.
  chat.add_voice("e2", "m2", "voice/" + upper + ".m4a", 3000);
  chat.add_voice("e3", "m3", "voice/" + std::string(64, 'b') + ".m4a", 3100);
  chat.add_voice("e4", "m4", "voice/odd.m4a", 3200);
  chat.append(testing::make_event("MessageCreated", "e5", kChat, 3300,
                                  testing::message_payload("m5", kChat, "text")));
  runtime::Runtime rt({.worker_threads = 2});
  struct Case {
    std::string message;
    std::string reply;
  } cases[] = {
      {"m2", "null"},
      {"m3", "voice blob not yet on this device \u2014 wait for it to sync"},
      {"m4", "cannot parse voice reference voice/odd.m4a"},
      {"m5", "not a voice message"},
      {"nope", "message not found"},
  };
  for (auto& c : cases) {
    auto r = testing::run_on(rt, call(&chat.ctx, "author_transcribe_voice",
                                      args_of({{"chatId", kChat}, {"messageId", c.message}})));
    EXPECT_EQ(r ? *r : r.error(), c.reply) << c.message;
  }
  EXPECT_EQ(chat.transcript_of("m2"), "hello voice");
  auto m2 = storage::load_chat_message(*chat.log, kChat, "m2", std::nullopt);
  EXPECT_EQ(m2->voiceFile, "voice/" + upper + ".m4a");  // the reference stays as written
  // Five requests, one edit: the four refusals must leave the log untouched.
  EXPECT_EQ(chat.edits().size(), 1u);

  // A transcriber failure is answered with its outermost text and records nothing.
  chat.install_standin("lmgg\nexit=3\n");
  // m1 names the same audio that was just transcribed for m2. The expected failure shows that a
  // request on demand runs the program again instead of reusing the earlier text.
  auto r = testing::run_on(rt, call(&chat.ctx, "author_transcribe_voice",
                                    args_of({{"chatId", kChat}, {"messageId", "m1"}})));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("transcription: ")) << r.error();
  EXPECT_EQ(chat.edits().size(), 1u);
}

// Feeds jobs to the worker, closes the queue and waits until it has done them all.
asio::awaitable<void> work_through(std::shared_ptr<const TranscriptionContext> ctx,
                                   std::vector<TranscriptionJob> jobs) {
  // All jobs are queued before the worker starts receiving, so a test should pass no more than the
  // 16 the queue holds.
  auto [queue, receiver] = runtime::make_queue<TranscriptionJob>(16);
  for (auto& job : jobs) {
    auto sent = co_await queue.send(std::move(job));
    (void)sent;
  }
  { auto closing = std::move(queue); }
  // The sender was destroyed just above, which closes the queue. The worker returns once it has
  // drained the jobs; with a sender still alive it would go on waiting for more.
  co_await run_transcription_worker(std::move(ctx), std::move(receiver));
}

std::shared_ptr<const TranscriptionContext> daemon_context(VoiceChat& chat, WhisperPaths paths) {
  // The author is a member of the chat, so its shared_ptr has an empty deleter; the default one
  // would delete an object that was not allocated on its own.
  auto ctx = std::make_shared<TranscriptionContext>(TranscriptionContext{
      .device_id = std::string(kLocal),
      .paths = std::move(paths),
      .event_log = chat.log,
      .blob_store = chat.blobs,
      // Borrowed: the chat outlives the runtime that runs the worker.
      .author =
          std::shared_ptr<storage::MessageAuthor>(&chat.author, [](storage::MessageAuthor*) {}),
      .sync_events = chat.sync_sender,
      .limits = {}});
  return ctx;
}

TEST(SpeechVoice, WorkerWritesOnlyIntoTheSameVoiceMessage) {
  VoiceChat chat;
  auto paths = chat.install_standin();
  // m2 was a voice message when queued but is now text; m3 now names another blob.
  chat.add_voice("e2", "m2", "voice/" + chat.hash + ".m4a", 3000);
  chat.append(testing::make_event("MessageEdited", "e3", kChat, 3100,
                                  testing::message_payload("m2", kChat, "now text")));
  chat.add_voice("e4", "m3", "voice/" + chat.hash + ".m4a", 3200);
  chat.add_voice("e5", "m3", "voice/" + std::string(64, 'c') + ".m4a", 3300, "MessageEdited");
  runtime::Runtime rt({.worker_threads = 2});
  // All four jobs carry the same hash. The first no longer fits because m2 is text, the second
  // because m3 now names the blob of 64 c's. The third writes the transcript into m1, and the
  // fourth, a duplicate, must not add a second edit.
  std::vector<TranscriptionJob> jobs{{std::string(kChat), "m2", chat.hash},
                                     {std::string(kChat), "m3", chat.hash},
                                     {std::string(kChat), "m1", chat.hash},
                                     {std::string(kChat), "m1", chat.hash}};
  testing::run_on(rt, work_through(daemon_context(chat, paths), jobs));
  auto edits = chat.edits();
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(chat.transcript_of("m1"), "hello voice");
  EXPECT_EQ(chat.transcript_of("m2"), std::nullopt);
  EXPECT_EQ(chat.transcript_of("m3"), std::nullopt);
  // The transcriber ran once for the one blob.
  auto log = read_text(paths.dir / "invocations.log");
  std::size_t runs = 0;
  // Each run logs one "argc=" entry, so counting them counts runs. Stepping one past a match keeps
  // the search from finding it again.
  for (std::size_t at = 0; (at = log.find("argc=", at)) != std::string::npos; ++at) ++runs;
  EXPECT_EQ(runs, 1u);
}

// Polls the log every 10 ms and has no time limit of its own, so callers wrap it in testing::soon.
asio::awaitable<void> wait_for_transcript(VoiceChat* chat, std::string id) {
  for (;;) {
    if (chat->transcript_of(id)) co_return;
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

TEST(SpeechVoice, DaemonDispatcherTranscribesReceivedAndParkedVoiceMessages) {
  VoiceChat chat;
  auto paths = chat.install_standin();
  // The extra byte gives this recording a different hash from m1's even if ffmpeg produces
  // identical output twice. It follows the audio data, and the file must still decode.
  std::string later = voice_recording(chat.tmp.path()) + std::string("x");
  std::string later_hash = *sync::sha256_hex(as_bytes(later));
  // The message is in the log but its blob is not in the store yet, so its transcription has to
  // wait.
  chat.add_voice("e2", "m2", "voice/" + later_hash + ".m4a", 3000);
  runtime::Runtime rt({.worker_threads = 2});
  DaemonSpeechConfig off{.data_dir = chat.data};
  // The runtime and model are installed, so it is the flag, off by default, that keeps the
  // dispatcher from starting.
  EXPECT_FALSE(start_auto_transcription(off, rt.executor(),
                                        [&](WhisperPaths p) { return daemon_context(chat, p); }));
  DaemonSpeechConfig on{.data_dir = chat.data, .transcription_enabled = true};
  ASSERT_TRUE(start_auto_transcription(on, rt.executor(),
                                       [&](WhisperPaths p) { return daemon_context(chat, p); }));
  // The dispatcher subscribes when it starts.
  while (chat.sync_sender.receiver_count() == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // A broadcast reaches receivers that have already subscribed, so sending before the wait above
  // had finished could lose both events.
  chat.sync_sender.send(storage::sync_event_event_received(kChat, "e1"));
  chat.sync_sender.send(storage::sync_event_event_received(kChat, "e2"));
  testing::run_on(rt, testing::soon(wait_for_transcript(&chat, "m1")));
  // Holds however far the dispatcher has got with e2, because the audio of m2 is not on the device
  // yet.
  EXPECT_EQ(chat.transcript_of("m2"), std::nullopt);
  ASSERT_TRUE(sync::blob_store_put_bytes(chat.blobs, later_hash, "voice", as_bytes(later)));
  // Sent after the blob is stored, so whoever reacts can read it. The event names just the hash;
  // the dispatcher has to work out that m2 was waiting for it.
  chat.sync_sender.send(storage::sync_event_blob_arrived(later_hash));
  testing::run_on(rt, testing::soon(wait_for_transcript(&chat, "m2")));
  // One edit for each of the two messages: the arrival of the second blob must not transcribe m1
  // again.
  EXPECT_EQ(chat.edits().size(), 2u);
  (void)paths;
}

}  // namespace
}  // namespace vyr_core::speech
