// Materialising one chat of 100,000 messages: the fold alone (events in memory), the fold
// of a protected chat with its key (every message opened), and the whole road from the
// chat's log file (read, split into lines, parse, fold), beside reading the same file's
// bytes alone, and the stream fold straight from the store, with the peak of its heap
// against the log's size (counter peak_heap_per_log_byte: the most bytes of C++ heap held at
// once during the fold, the result included, per byte of log). The log is generated once per
// run into a fresh temporary folder, removed at exit. Run by hand:
// build/release/bench/materialize_bench.

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_ratio.h"
#include "os/files.h"
#include "records/chat_event.h"
#include "records/chat_metadata.h"
#include "records/message.h"
#include "storage/eventlog.h"
#include "storage/materialize.h"
#include "storage/protection.h"
#include "storage/stored_chat.h"

// Every C++ allocation of the process is counted, so that a fold's heap peak can be read.
std::atomic<std::int64_t> g_heap_live{0};
std::atomic<std::int64_t> g_heap_peak{0};

void note_heap(std::int64_t delta) {
  const std::int64_t live = g_heap_live.fetch_add(delta, std::memory_order_relaxed) + delta;
  std::int64_t peak = g_heap_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_heap_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}

void* counted_new(std::size_t n) {
  void* p = std::malloc(std::max<std::size_t>(n, 1));
  if (p == nullptr) throw std::bad_alloc();
  note_heap(static_cast<std::int64_t>(::malloc_usable_size(p)));
  return p;
}

void counted_delete(void* p) noexcept {
  if (p == nullptr) return;
  note_heap(-static_cast<std::int64_t>(::malloc_usable_size(p)));
  std::free(p);
}

void* operator new(std::size_t n) { return counted_new(n); }
void* operator new[](std::size_t n) { return counted_new(n); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }

namespace {

using namespace vyr_core;
namespace fs = std::filesystem;

constexpr int kMessages = 100'000;
constexpr std::string_view kChat = "5b0e8c1a-7d2f-4e6b-9a3c-1f2e3d4c5b6a";
constexpr std::string_view kDevice = "b2c4e6f8-1a3c-4e5f-8a9b-0c1d2e3f4a5b";

ChatEventWire event_at(std::string_view type, int i, json::Value payload) {
  ChatEventWire e;
  e.type = std::string(type);
  e.eventId = fmt::format("7f1c2a9e-4b1d-4c8e-9a51-{:012d}", i);
  e.hlc = {1718000000000 + i, 0, std::string(kDevice)};
  e.originDevice = std::string(kDevice);
  e.chatId = std::string(kChat);
  e.payload = std::move(payload);
  return e;
}

Message message_at(int i) {
  Message m;
  m.id = fmt::format("m-{}", i);
  m.chatId = std::string(kChat);
  m.createdAt = 1718000000000 + i;
  m.content.push_back(
      {BlockType::Paragraph,
       {RichTextSpan{.text =
                         fmt::format("message {} of the chat, a line of ordinary length", i)}}});
  m.authorDeviceId = std::string(kDevice);
  return m;
}

vyr_core::storage::ChatKey bench_key() {
  vyr_core::storage::ChatKey key;
  for (std::size_t i = 0; i < key.kSize; ++i) key.mutable_bytes()[i] = static_cast<std::uint8_t>(i);
  return key;
}

// One chat's events: its metadata, then one creation per message; `protect` seals them.
std::vector<ChatEventWire> make_chat(bool protect) {
  ChatMetadata md;
  md.id = std::string(kChat);
  md.name = "Bench";
  md.isProtected = protect;
  std::vector<ChatEventWire> events;
  events.reserve(kMessages + 1);
  events.push_back(event_at("ChatMetadataChanged", 0, chat_metadata_to_json_value(md)));
  const vyr_core::storage::ChatKey key = bench_key();
  for (int i = 1; i <= kMessages; ++i) {
    Message m = message_at(i);
    events.push_back(
        event_at("MessageCreated", i,
                 protect ? *storage::seal_protected_message(key, m) : message_to_json_value(m)));
  }
  return events;
}

const std::vector<ChatEventWire>& plain_chat() {
  static const auto events = make_chat(false);
  return events;
}

const std::vector<ChatEventWire>& protected_chat() {
  static const auto events = make_chat(true);
  return events;
}

// The plain chat's log, written once into a temporary folder that goes at exit.
struct ChatLogFile {
  ChatLogFile() {
    std::random_device rd;
    dir = fs::temp_directory_path() / fmt::format("vyr-materialize-bench-{:08x}", rd());
    fs::create_directories(dir);
    path = dir / fmt::format("{}.ndjson", kChat);
    std::string text;
    for (const ChatEventWire& e : plain_chat()) {
      chat_event_wire_write_json(e, text);
      text += '\n';
    }
    if (!files::write_file_all(path, text)) std::abort();
    bytes = text.size();
  }
  ~ChatLogFile() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  fs::path path;
  std::size_t bytes = 0;
};

const ChatLogFile& chat_log() {
  static const ChatLogFile file;
  return file;
}

void count(benchmark::State& state, std::size_t events, std::size_t bytes = 0) {
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events));
  if (bytes) state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

void fold_each_iteration(benchmark::State& state, const std::vector<ChatEventWire>& events,
                         const std::optional<vyr_core::storage::ChatKey>& key) {
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<ChatEventWire> copy = events;
    state.ResumeTiming();
    auto view = storage::materialize_chat(std::move(copy), key);
    if (!view || view->messages.size() != kMessages) state.SkipWithError("wrong fold");
    benchmark::DoNotOptimize(view);
  }
  count(state, events.size());
}

void BM_MaterializeChat(benchmark::State& state) {
  fold_each_iteration(state, plain_chat(), std::nullopt);
}
BENCHMARK(BM_MaterializeChat)->Unit(benchmark::kMillisecond);

void BM_MaterializeProtectedChatWithKey(benchmark::State& state) {
  fold_each_iteration(state, protected_chat(), bench_key());
}
BENCHMARK(BM_MaterializeProtectedChatWithKey)->Unit(benchmark::kMillisecond);

void BM_ReadChatLogBytes(benchmark::State& state) {
  const ChatLogFile& log = chat_log();
  for (auto _ : state) {
    auto text = files::read_file(log.path);
    benchmark::DoNotOptimize(text);
  }
  count(state, kMessages + 1, log.bytes);
}
BENCHMARK(BM_ReadChatLogBytes)->Unit(benchmark::kMillisecond);

void BM_ReadParseAndMaterializeChatLog(benchmark::State& state) {
  const ChatLogFile& log = chat_log();
  for (auto _ : state) {
    auto text = files::read_file(log.path);
    if (!text) state.SkipWithError("read failed");
    std::vector<ChatEventWire> events;
    std::string_view rest = text ? std::string_view(*text) : std::string_view();
    while (!rest.empty()) {
      std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (auto e = chat_event_wire_parse_line(line)) events.push_back(std::move(*e));
    }
    auto view = storage::materialize_chat_locked(std::move(events));
    if (!view || view->messages.size() != kMessages) state.SkipWithError("wrong fold");
    benchmark::DoNotOptimize(view);
  }
  count(state, kMessages + 1, log.bytes);
}
BENCHMARK(BM_ReadParseAndMaterializeChatLog)->Unit(benchmark::kMillisecond);

// The same road through the store, folding each event as it is read.
void BM_MaterializeStoredChat(benchmark::State& state) {
  const ChatLogFile& file = chat_log();
  auto log = storage::event_store_open(file.dir);
  if (!log) std::abort();
  std::int64_t peak = 0;
  for (auto _ : state) {
    const std::int64_t before = g_heap_live.load();
    g_heap_peak = before;
    auto view = storage::materialize_stored_chat(**log, kChat, std::nullopt);
    peak = std::max(peak, g_heap_peak.load() - before);
    if (!view || !*view || (*view)->messages.size() != kMessages) state.SkipWithError("wrong fold");
    benchmark::DoNotOptimize(view);
  }
  count(state, kMessages + 1, file.bytes);
  state.counters["peak_heap_per_log_byte"] =
      static_cast<double>(peak) / static_cast<double>(file.bytes);
}
BENCHMARK(BM_MaterializeStoredChat)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return vyr_bench::run_with_ratios(argc, argv,
                                    {{"BM_ReadParseAndMaterializeChatLog", "BM_ReadChatLogBytes"},
                                     {"BM_MaterializeStoredChat", "BM_ReadChatLogBytes"}});
}
