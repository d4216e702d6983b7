// One event-log line: an envelope around a MessageCreated payload of about 400 bytes, read
// and written by the envelope's own codec, beside nlohmann::json parsing (and dumping) the
// same bytes into its generic tree, and RapidJSON (a DOM per line, its Writer into a reused
// buffer) as the reference the ratios are taken to. A short line (a one-word message) beside
// the long one.

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_ratio.h"
#include "rapidjson_reference.h"
#include "records/chat_event.h"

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

constexpr const char* kShortPayload =
    R"({"authorDeviceId":null,"chatId":"c-42","content":[{"spans":[{"text":"ok"}],)"
    R"("type":"PARAGRAPH"}],"createdAt":1718000000120,"id":"m-1"})";

// The line exactly as the event log holds it: written by the envelope's writer.
std::string written_line(const char* payload) {
  std::string raw =
      R"({"v":1,"type":"MessageCreated","eventId":"7f1c2a9e-4b1d-4c8e-9a51-2f6d3b8e0c41",)"
      R"("hlc":{"physicalMs":1718000000123,"logical":3,"nodeId":"b2c4e6f8-1a3c-4e5f-8a9b-)"
      R"(0c1d2e3f4a5b"},"originDevice":"b2c4e6f8-1a3c-4e5f-8a9b-0c1d2e3f4a5b","chatId":)"
      R"("c-42","profileId":"","profileName":"","payload":)";
  raw += payload;
  raw += '}';
  auto event = chat_event_wire_parse_line(raw);
  std::string out;
  if (event) chat_event_wire_write_json(*event, out);
  return out;
}

// range(0): 0 the long line, 1 the short one.
const std::string& line(const benchmark::State& state) {
  static const std::string long_line = written_line(kPayload);
  static const std::string short_line = written_line(kShortPayload);
  return state.range(0) == 0 ? long_line : short_line;
}

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line(state).size()));
  state.counters["line_bytes"] = static_cast<double>(line(state).size());
}

void BM_EventLineRead(benchmark::State& state) {
  if (line(state).empty()) state.SkipWithError("the sample line does not read");
  for (auto _ : state) benchmark::DoNotOptimize(chat_event_wire_parse_line(line(state)));
  set_bytes(state);
}
BENCHMARK(BM_EventLineRead)->Arg(0)->Arg(1);

void BM_EventLineWrite(benchmark::State& state) {
  auto event = chat_event_wire_parse_line(line(state));
  if (!event) state.SkipWithError("the sample line does not read");
  std::string out;
  for (auto _ : state) {
    out.clear();
    chat_event_wire_write_json(*event, out);
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state);
}
BENCHMARK(BM_EventLineWrite)->Arg(0)->Arg(1);

void BM_EventLineNlohmannParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(line(state)));
  set_bytes(state);
}
BENCHMARK(BM_EventLineNlohmannParse)->Arg(0)->Arg(1);

void BM_EventLineNlohmannDump(benchmark::State& state) {
  const nlohmann::json tree = nlohmann::json::parse(line(state));
  for (auto _ : state) benchmark::DoNotOptimize(tree.dump());
  set_bytes(state);
}
BENCHMARK(BM_EventLineNlohmannDump)->Arg(0)->Arg(1);

void BM_EventLineRapidJsonDom(benchmark::State& state) {
  vyr_bench::rapidjson_parse(state, line(state));
}
BENCHMARK(BM_EventLineRapidJsonDom)->Arg(0)->Arg(1);

void BM_EventLineRapidJsonWriter(benchmark::State& state) {
  vyr_bench::rapidjson_write(state, line(state));
}
BENCHMARK(BM_EventLineRapidJsonWriter)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
  return vyr_bench::run_with_ratios(argc, argv,
                                    {{"BM_EventLineRead/0", "BM_EventLineRapidJsonDom/0"},
                                     {"BM_EventLineRead/1", "BM_EventLineRapidJsonDom/1"},
                                     {"BM_EventLineWrite/0", "BM_EventLineRapidJsonWriter/0"},
                                     {"BM_EventLineWrite/1", "BM_EventLineRapidJsonWriter/1"}});
}
