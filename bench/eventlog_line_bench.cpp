// One event-log line: an envelope around a MessageCreated payload of about 400 bytes, read
// and written by the envelope's own codec, beside nlohmann::json parsing (and dumping) the
// same bytes into its generic tree.

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "chat_event.h"

namespace {

using namespace vyr_core;

// A message payload as the desktop builds it: a value, so its keys are sorted.
constexpr const char* kPayload =
    R"({"authorDeviceId":"b2c4e6f8-1a3c-4e5f-8a9b-0c1d2e3f4a5b","chatId":"c-42",)"
    R"("checklistItems":[],"content":[{"spans":[{"bold":false,"text":"Running ten minutes )"
    R"(late, see you at the café 🙂"}],"type":"PARAGRAPH"}],"createdAt":1718000000120,)"
    R"("editedAt":null,"fileAttachments":[],"id":"9a7b5c3d-1e2f-4a6b","imageFiles":[],)"
    R"("isStarred":false,"reactions":{},"replyToId":null,"tags":["work"],"type":"TEXT",)"
    R"("voiceFile":null})";

// The line exactly as the event log holds it: written by the envelope's writer.
const std::string& line() {
  static const std::string text = [] {
    std::string raw =
        R"({"v":1,"type":"MessageCreated","eventId":"7f1c2a9e-4b1d-4c8e-9a51-2f6d3b8e0c41",)"
        R"("hlc":{"physicalMs":1718000000123,"logical":3,"nodeId":"b2c4e6f8-1a3c-4e5f-8a9b-)"
        R"(0c1d2e3f4a5b"},"originDevice":"b2c4e6f8-1a3c-4e5f-8a9b-0c1d2e3f4a5b","chatId":)"
        R"("c-42","profileId":"","profileName":"","payload":)";
    raw += kPayload;
    raw += '}';
    auto event = chat_event_wire_parse_line(raw);
    std::string out;
    if (event) chat_event_wire_write_json(*event, out);
    return out;
  }();
  return text;
}

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line().size()));
  state.counters["line_bytes"] = static_cast<double>(line().size());
}

void BM_EventLineRead(benchmark::State& state) {
  if (line().empty()) state.SkipWithError("the sample line does not read");
  for (auto _ : state) benchmark::DoNotOptimize(chat_event_wire_parse_line(line()));
  set_bytes(state);
}
BENCHMARK(BM_EventLineRead);

void BM_EventLineWrite(benchmark::State& state) {
  auto event = chat_event_wire_parse_line(line());
  if (!event) state.SkipWithError("the sample line does not read");
  std::string out;
  for (auto _ : state) {
    out.clear();
    chat_event_wire_write_json(*event, out);
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state);
}
BENCHMARK(BM_EventLineWrite);

void BM_EventLineNlohmannParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(line()));
  set_bytes(state);
}
BENCHMARK(BM_EventLineNlohmannParse);

void BM_EventLineNlohmannDump(benchmark::State& state) {
  const nlohmann::json tree = nlohmann::json::parse(line());
  for (auto _ : state) benchmark::DoNotOptimize(tree.dump());
  set_bytes(state);
}
BENCHMARK(BM_EventLineNlohmannDump);

}  // namespace

BENCHMARK_MAIN();
