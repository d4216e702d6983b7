// The chat commands against the reads and folds they are made of, in one run: get_chat on a
// 100,000-message chat beside reading its log's bytes, with its parts (the read and fold
// through the store, the fold as the log is read, writing the view as JSON, and where the
// toolkit is built, turning the reply into the page's value as the window shell does) beside
// the same bytes, get_chat of the newest 100 messages alone, and the page's open (the newest
// messages, then the whole chat) beside one get_chat; list_chats over 100
// chats of 100 messages beside the same reads and folds; and author_send_text into the
// large chat beside the same send into a chat without messages, and beside one read and
// fold; an edit, a reaction and a reply (each of one of the first ten messages in turn) into
// the large chat beside the same into a chat of 10 messages. The data is generated into a temporary
// folder, removed at exit. Run by hand: build/release/bench/chat_commands_bench
// --benchmark_repetitions=5; the pairs' ratios (of the medians) print last.

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#ifdef VYR_BENCH_JSC
#include <jsc/jsc.h>
#endif

#include "app_state.h"
#include "bench_ratio.h"
#include "command_args.h"
#include "commands.h"
#include "json/write.h"
#include "os/files.h"
#include "records/chat_event.h"
#include "records/chat_metadata.h"
#include "records/message.h"
#include "runtime/runtime.h"
#include "storage/eventlog.h"
#include "storage/materialize.h"
#include "storage/stored_chat.h"

namespace {

using namespace vyr_core;
using namespace vyr_desktop;
namespace fs = std::filesystem;

constexpr std::string_view kDevice = "b2c4e6f8-1a3c-4e5f-8a9b-0c1d2e3f4a5b";

ChatEventWire event_at(std::string_view chat, std::string_view type, int i, json::Value payload) {
  ChatEventWire e;
  e.type = std::string(type);
  e.eventId = fmt::format("{}-{:012d}", chat.substr(0, 8), i);
  e.hlc = {1718000000000 + i, 0, std::string(kDevice)};
  e.originDevice = std::string(kDevice);
  e.chatId = std::string(chat);
  e.payload = std::move(payload);
  return e;
}

void write_chat(const fs::path& events_dir, std::string_view chat, int messages) {
  std::string text;
  ChatMetadata meta{.id = std::string(chat), .name = "Bench"};
  chat_event_wire_write_json(
      event_at(chat, "ChatMetadataChanged", 0, chat_metadata_to_json_value(meta)), text);
  text += '\n';
  for (int i = 1; i <= messages; ++i) {
    Message m;
    m.id = fmt::format("m-{}", i);
    m.chatId = std::string(chat);
    m.createdAt = 1718000000000 + i;
    m.content.push_back(
        {BlockType::Paragraph,
         {RichTextSpan{.text = fmt::format("message {}, a line of ordinary length", i)}}});
    m.authorDeviceId = std::string(kDevice);
    chat_event_wire_write_json(event_at(chat, "MessageCreated", i, message_to_json_value(m)), text);
    text += '\n';
  }
  if (!files::write_file_all(events_dir / fmt::format("{}.ndjson", chat), text)) std::abort();
}

// A data folder with its state and the command bodies.
struct Fixture {
  explicit Fixture(int chats, int messages) {
    std::random_device rd;
    dir = fs::temp_directory_path() / fmt::format("vyr-chat-commands-bench-{:08x}", rd());
    fs::create_directories(dir / "events");
    for (int c = 0; c < chats; ++c) {
      ids.push_back(fmt::format("{:08x}-0000-4000-8000-000000000000", c));
      write_chat(dir / "events", ids.back(), messages);
    }
    auto log = storage::event_store_open(dir / "events");
    if (!log) std::abort();
    state = std::make_shared<AppState>(AppState{
        .paths = data_dir_paths_new(dir),
        .device_id = std::string(kDevice),
        .event_log = *log,
        .sync_events = runtime::BroadcastSender<vyr_core::storage::SyncEvent>(1024),
        .clock = std::make_shared<vyr_core::HlcClock>(std::string(kDevice), std::nullopt),
        .event_bus = runtime::BroadcastSender<ChatEventWire>(1024),
        .blob_store = dir / "blobs",
        .blob_requests = runtime::BroadcastSender<sync::BlobDownloadRequest>(16),
        .blob_gc_pending = std::make_shared<std::atomic<bool>>(false),
        .keystore = std::make_shared<vyr_core::storage::ProtectionKeystore>(),
    });
    registry = make_command_registry();
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string call(std::string_view name, std::string_view args) {
    auto args_read = read_command_args(*find_command(name), args, false);
    if (!args_read) std::abort();
    auto body = registry->find(name);
    auto out = runtime.block_on((*body)(CommandContext{state, nullptr}, std::move(*args_read)));
    if (!out || !*out) std::abort();
    return std::move(**out);
  }
  void read_log_bytes(const std::string& id) {
    auto text = files::read_file(storage::event_log_chat_path(*state->event_log, id));
    if (!text) std::abort();
    benchmark::DoNotOptimize(text);
  }
  void read_and_fold(const std::string& id) {
    auto events = storage::event_log_read_chat(*state->event_log, id);
    if (!events) std::abort();
    auto view = storage::materialize_chat_locked(std::move(*events));
    benchmark::DoNotOptimize(view);
  }
  fs::path dir;
  std::vector<std::string> ids;
  runtime::Runtime runtime{runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  std::shared_ptr<AppState> state;
  std::shared_ptr<CommandRegistry> registry;
};

Fixture& large() {
  static Fixture f(1, 100'000);
  return f;
}
Fixture& empty() {
  static Fixture f(1, 0);
  return f;
}
Fixture& small() {
  static Fixture f(1, 10);
  return f;
}
Fixture& many() {
  static Fixture f(100, 100);
  return f;
}

// get_chat keeps the last view it folded while the chat's files are unchanged: a read of
// another chat, untimed, before each timed one makes that one fold the chat.
void read_another_chat(benchmark::State& s) {
  s.PauseTiming();
  empty().call("get_chat", fmt::format(R"({{"chatId":"{}"}})", empty().ids[0]));
  s.ResumeTiming();
}
void BM_GetChat(benchmark::State& s) {
  auto args = fmt::format(R"({{"chatId":"{}"}})", large().ids[0]);
  for (auto _ : s) {
    read_another_chat(s);
    benchmark::DoNotOptimize(large().call("get_chat", args));
  }
}
// What the page asks for first when it opens the chat.
void BM_GetChatNewest(benchmark::State& s) {
  auto args = fmt::format(R"({{"chatId":"{}","newest":100}})", large().ids[0]);
  for (auto _ : s) {
    read_another_chat(s);
    benchmark::DoNotOptimize(large().call("get_chat", args));
  }
}
// The page's open of the chat: its newest messages, then the whole chat.
void BM_GetChatOpen(benchmark::State& s) {
  auto newest = fmt::format(R"({{"chatId":"{}","newest":100}})", large().ids[0]);
  auto whole = fmt::format(R"({{"chatId":"{}"}})", large().ids[0]);
  for (auto _ : s) {
    read_another_chat(s);
    benchmark::DoNotOptimize(large().call("get_chat", newest));
    benchmark::DoNotOptimize(large().call("get_chat", whole));
  }
}
// The fold fed event by event as the log is read, on one thread.
void BM_GetChatStreamFold(benchmark::State& s) {
  auto& f = large();
  for (auto _ : s) {
    auto view = storage::materialize_stored_chat(*f.state->event_log, f.ids[0], std::nullopt);
    if (!view || !*view) std::abort();
    benchmark::DoNotOptimize(view);
  }
}
// Each fixture is built before the first timed loop that uses it.
void BM_GetChatReference(benchmark::State& s) {
  auto& f = large();
  for (auto _ : s) f.read_and_fold(f.ids[0]);
}
void BM_GetChatReadLog(benchmark::State& s) {
  auto& f = large();
  for (auto _ : s) f.read_log_bytes(f.ids[0]);
}
// The view as get_chat writes it, folded once before the loop.
void BM_GetChatWriteView(benchmark::State& s) {
  auto& f = large();
  auto events = storage::event_log_read_chat(*f.state->event_log, f.ids[0]);
  if (!events) std::abort();
  auto view = storage::materialize_chat_locked(std::move(*events));
  if (!view) std::abort();
  for (auto _ : s) {
    std::string out;
    json::write(*view, out);
    benchmark::DoNotOptimize(out);
  }
}
#ifdef VYR_BENCH_JSC
// The reply made a value of the page's script engine, as the window shell does on its main
// thread before handing it to the page (the page's own copy of it is not counted).
void into_page(benchmark::State& s, const std::string& reply) {
  JSCContext* ctx = jsc_context_new();
  for (auto _ : s) {
    JSCValue* v = jsc_value_new_from_json(ctx, reply.c_str());
    if (v == nullptr || !jsc_value_is_object(v)) std::abort();
    g_object_unref(v);
  }
  g_object_unref(ctx);
}
void BM_GetChatIntoPage(benchmark::State& s) {
  into_page(s, large().call("get_chat", fmt::format(R"({{"chatId":"{}"}})", large().ids[0])));
}
void BM_GetChatNewestIntoPage(benchmark::State& s) {
  into_page(s, large().call("get_chat",
                            fmt::format(R"({{"chatId":"{}","newest":100}})", large().ids[0])));
}
#endif
void BM_ListChats(benchmark::State& s) {
  for (auto _ : s) many().call("list_chats", "{}");
}
void BM_ListChatsReference(benchmark::State& s) {
  many();
  for (auto _ : s) {
    auto ids = storage::event_log_list_chat_ids(*many().state->event_log);
    for (const auto& id : *ids) many().read_and_fold(id);
  }
}
void BM_SendText(benchmark::State& s) {
  auto args = fmt::format(R"({{"chatId":"{}","text":"hello"}})", large().ids[0]);
  for (auto _ : s) benchmark::DoNotOptimize(large().call("author_send_text", args));
}
void BM_SendTextEmptyChat(benchmark::State& s) {
  auto args = fmt::format(R"({{"chatId":"{}","text":"hello"}})", empty().ids[0]);
  for (auto _ : s) benchmark::DoNotOptimize(empty().call("author_send_text", args));
}

// A change of one of the chat's first ten messages in turn: `args` gives the command's
// arguments for a message identifier. One untimed call first, as a window's first command
// into a chat is.
template <class Args>
void change_messages(benchmark::State& s, Fixture& f, std::string_view command, Args args) {
  const std::string& chat = f.ids[0];
  f.call(command, args(chat, "m-1"));
  int i = 0;
  for (auto _ : s)
    benchmark::DoNotOptimize(f.call(command, args(chat, fmt::format("m-{}", i++ % 10 + 1))));
}
std::string edit_args(std::string_view chat, std::string_view message) {
  return fmt::format(
      R"({{"chatId":"{}","messageId":"{}","blocks":[{{"type":"PARAGRAPH","spans":[{{"text":"edited"}}]}}]}})",
      chat, message);
}
std::string reaction_args(std::string_view chat, std::string_view message) {
  return fmt::format(R"({{"chatId":"{}","messageId":"{}","emoji":"A"}})", chat, message);
}
std::string reply_args(std::string_view chat, std::string_view message) {
  return fmt::format(R"({{"chatId":"{}","text":"yes","replyToId":"{}"}})", chat, message);
}
void BM_EditText(benchmark::State& s) {
  change_messages(s, large(), "author_edit_text", edit_args);
}
void BM_EditTextSmallChat(benchmark::State& s) {
  change_messages(s, small(), "author_edit_text", edit_args);
}
void BM_ToggleReaction(benchmark::State& s) {
  change_messages(s, large(), "author_toggle_reaction", reaction_args);
}
void BM_ToggleReactionSmallChat(benchmark::State& s) {
  change_messages(s, small(), "author_toggle_reaction", reaction_args);
}
void BM_ReplyText(benchmark::State& s) {
  change_messages(s, large(), "author_send_text", reply_args);
}
void BM_ReplyTextSmallChat(benchmark::State& s) {
  change_messages(s, small(), "author_send_text", reply_args);
}

}  // namespace

BENCHMARK(BM_GetChatReadLog)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_GetChatReference)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_GetChatWriteView)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_GetChatStreamFold)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_GetChat)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_GetChatNewest)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_GetChatOpen)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
#ifdef VYR_BENCH_JSC
BENCHMARK(BM_GetChatIntoPage)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_GetChatNewestIntoPage)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
#endif
BENCHMARK(BM_ListChatsReference)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_ListChats)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_SendTextEmptyChat)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_SendText)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_EditTextSmallChat)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_EditText)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_ToggleReactionSmallChat)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_ToggleReaction)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_ReplyTextSmallChat)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_ReplyText)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

int main(int argc, char** argv) {
  // get_chat and its parts are measured against reading the log's bytes; sending against the
  // same send into a chat without messages, and against one read and fold. The CPU column is the
  // whole process's, as the commands run on the runtime's threads: on a busy machine it is
  // the steadier figure to compare.
  return vyr_bench::run_with_ratios(
      argc, argv,
      {{"BM_GetChat/process_time/real_time", "BM_GetChatReadLog/process_time/real_time"},
       {"BM_GetChatReference/process_time/real_time", "BM_GetChatReadLog/process_time/real_time"},
       {"BM_GetChatWriteView/process_time/real_time", "BM_GetChatReadLog/process_time/real_time"},
       {"BM_GetChat/process_time/real_time", "BM_GetChatReference/process_time/real_time"},
       {"BM_GetChatStreamFold/process_time/real_time",
        "BM_GetChatReference/process_time/real_time"},
       {"BM_GetChatNewest/process_time/real_time", "BM_GetChatReadLog/process_time/real_time"},
       {"BM_GetChatOpen/process_time/real_time", "BM_GetChat/process_time/real_time"},
       {"BM_GetChatIntoPage/process_time/real_time", "BM_GetChatReadLog/process_time/real_time"},
       {"BM_GetChatNewestIntoPage/process_time/real_time",
        "BM_GetChatReadLog/process_time/real_time"},
       {"BM_ListChats/process_time/real_time", "BM_ListChatsReference/process_time/real_time"},
       {"BM_SendText/process_time/real_time", "BM_SendTextEmptyChat/process_time/real_time"},
       {"BM_SendText/process_time/real_time", "BM_GetChatReference/process_time/real_time"},
       {"BM_EditText/process_time/real_time", "BM_EditTextSmallChat/process_time/real_time"},
       {"BM_ToggleReaction/process_time/real_time",
        "BM_ToggleReactionSmallChat/process_time/real_time"},
       {"BM_ReplyText/process_time/real_time", "BM_ReplyTextSmallChat/process_time/real_time"}});
}
