// JSON throughput: parsing and writing a ~1 MB document and reading one ~400-byte event
// line as a record, beside nlohmann::json, RapidJSON (DOM and Writer) and simdjson's DOM
// parser on the same bytes; the ratios are taken to RapidJSON and simdjson.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <nlohmann/json.hpp>

#include "bench_ratio.h"
#include "rapidjson_reference.h"

#include "json/read.h"
#include "json/record.h"
#include "json/write.h"

namespace {

using namespace vyr_core;

// Two inputs feed the benchmarks here: the large array from document() and the single envelope in
// kLine. Readers parse the text inside the timed loop, while writers parse it once beforehand and
// time only the output. Stamp and Event are local record types whose json_record overloads
// describe them to the json library, so a line can be read straight into fields as well as into a
// generic tree. The function names matter beyond registration, because main pairs them as strings
// to form the ratios.
struct Stamp {
  std::int64_t physicalMs = 0;
  std::int32_t logical = 0;
  std::string nodeId;
};
// The unnamed Tag parameter carries no data and only selects the overload for Stamp. Keys are tied
// to fields by member pointer, so renaming a field leaves the JSON key as it is.
constexpr auto json_record(json::Tag<Stamp>) {
  return json::record<Stamp>(
      "vyr_core::HlcTimestamp", json::required("physicalMs", &Stamp::physicalMs),
      json::required("logical", &Stamp::logical), json::required("nodeId", &Stamp::nodeId));
}

// The shape of an event-log line: an envelope around a free payload.
struct Event {
  std::uint32_t v = 0;
  std::string type, eventId;
  Stamp hlc;
  std::string originDevice, chatId, profileId, profileName;
  // Held as a generic tree, so even a read into Event builds json::Value nodes for this part of
  // the line.
  json::Value payload;
};
// The hlc entry relies on the Stamp overload above. kLine carries all nine keys, so the two
// defaulted ones are present in every measured read.
constexpr auto json_record(json::Tag<Event>) {
  return json::record<Event>(
      "ChatEventWire", json::required("v", &Event::v), json::required("type", &Event::type),
      json::required("eventId", &Event::eventId), json::required("hlc", &Event::hlc),
      json::required("originDevice", &Event::originDevice),
      json::required("chatId", &Event::chatId), json::defaulted("profileId", &Event::profileId),
      json::defaulted("profileName", &Event::profileName),
      json::required("payload", &Event::payload));
}

const std::string kLine =
    R"({"v":1,"type":"MessageCreated","eventId":"7f1c2a9e-4b1d-4c8e-9a51-2f6d3b8e0c41",)"
    R"("hlc":{"physicalMs":1718000000123,"logical":3,"nodeId":"b2c4e6f8-1a3c-4e5f-8a9b-0c1d2e3f4a5b"},)"
    R"("originDevice":"b2c4e6f8-1a3c-4e5f-8a9b-0c1d2e3f4a5b","chatId":"c-42","profileId":"",)"
    R"("profileName":"","payload":{"authorDeviceId":null,"chatId":"c-42","checklistItems":[],)"
    R"("content":[{"spans":[{"bold":false,"text":"see you at 8 \u00e9"}],"type":"PARAGRAPH"}],)"
    R"("createdAt":1718000000120,"editedAt":null,"id":"m-9","isStarred":false,"tags":[]}})";

std::string make_document() {
  std::string doc = "[";
  // Size is tested before an element is added, so the last one carries the text past 1,000,000
  // bytes. Elements exceed 100 bytes each, which keeps i below 10,000 and i * 1001 well inside
  // int.
  for (int i = 0; doc.size() < 1'000'000; ++i) {
    if (i != 0) doc += ',';
    // For i = 2 the element has id 2, the name item "14" café with its quotes and é escaped, and
    // neg -2002.
    doc += R"({"id":)" + std::to_string(i) + R"(,"name":"item \")" + std::to_string(i * 7) +
           R"(\" caf\u00e9","ratio":)" + std::to_string(i * 0.37) + R"(,"neg":-)" +
           std::to_string(i * 1001) +
           R"(,"tags":["alpha","beta","gamma"],"nested":{"ok":true,)"
           R"("none":null,"when":1718000000000,"list":[1,2,3,4.5,-6e-3]}})";
  }
  return doc + "]";
}

// Built on the first call and kept, so later callers share the same bytes.
const std::string& document() {
  static const std::string doc = make_document();
  return doc;
}

void BM_ParseDocument(benchmark::State& state) {
  // The parsed tree is a temporary that dies within the iteration, so the time includes freeing
  // it.
  for (auto _ : state) benchmark::DoNotOptimize(json::parse_json(document()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(document().size()));
}
BENCHMARK(BM_ParseDocument);

void BM_ParseDocumentNlohmann(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(document()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(document().size()));
}
BENCHMARK(BM_ParseDocumentNlohmann);

void BM_ParseDocumentSimdjsonDom(benchmark::State& state) {
  simdjson::dom::parser parser;
  // simdjson needs readable padding past the end of its input; this padded copy is made before
  // timing starts.
  simdjson::padded_string padded(document());
  for (auto _ : state) {
    simdjson::dom::element doc;
    // The parser owns the memory doc refers to and reuses it on the next pass, so no tree is freed
    // here. What get returns is the error code.
    benchmark::DoNotOptimize(parser.parse(padded).get(doc));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(document().size()));
}
BENCHMARK(BM_ParseDocumentSimdjsonDom);

void BM_WriteDocument(benchmark::State& state) {
  json::Value v = *json::parse_json(document());
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the buffer's capacity, so passes after the first need not grow it again.
    out.clear();
    json::write_json(v, out);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts the bytes written, as the writer's text need not be as long as the input.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_WriteDocument);

void BM_WriteDocumentNlohmann(benchmark::State& state) {
  nlohmann::json v = nlohmann::json::parse(document());
  std::size_t size = 0;
  for (auto _ : state) {
    // dump returns a new string on each pass, so its allocation is timed, unlike the reused buffer
    // in BM_WriteDocument.
    std::string out = v.dump();
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_WriteDocumentNlohmann);

void BM_ReadEventLineAsRecord(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::from_text<Event>(kLine));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kLine.size()));
}
BENCHMARK(BM_ReadEventLineAsRecord);

// Same bytes as BM_ReadEventLineAsRecord but with no target type, which shows what filling Event's
// fields costs or saves against a full tree.
void BM_ReadEventLineAsValue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::parse_json(kLine));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kLine.size()));
}
BENCHMARK(BM_ReadEventLineAsValue);

void BM_ReadEventLineNlohmann(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(kLine));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kLine.size()));
}
BENCHMARK(BM_ReadEventLineNlohmann);

void BM_ReadEventLineSimdjsonDom(benchmark::State& state) {
  simdjson::dom::parser parser;
  simdjson::padded_string padded(kLine);
  for (auto _ : state) {
    simdjson::dom::element doc;
    benchmark::DoNotOptimize(parser.parse(padded).get(doc));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kLine.size()));
}
BENCHMARK(BM_ReadEventLineSimdjsonDom);

void BM_WriteEventLine(benchmark::State& state) {
  // Read once outside the loop, so only writing from typed fields is timed.
  Event e = *json::from_text<Event>(kLine);
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::write(e, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_WriteEventLine);

void BM_ParseDocumentRapidJsonDom(benchmark::State& state) {
  // The helper receives state and runs the timed loop itself.
  vyr_bench::rapidjson_parse(state, document());
}
BENCHMARK(BM_ParseDocumentRapidJsonDom);

void BM_ReadEventLineRapidJsonDom(benchmark::State& state) {
  vyr_bench::rapidjson_parse(state, kLine);
}
BENCHMARK(BM_ReadEventLineRapidJsonDom);

void BM_WriteDocumentRapidJsonWriter(benchmark::State& state) {
  vyr_bench::rapidjson_write(state, document());
}
BENCHMARK(BM_WriteDocumentRapidJsonWriter);

void BM_WriteEventLineRapidJsonWriter(benchmark::State& state) {
  vyr_bench::rapidjson_write(state, kLine);
}
BENCHMARK(BM_WriteEventLineRapidJsonWriter);

}  // namespace

int main(int argc, char** argv) {
  // In each pair the measured benchmark comes first and its reference second. The strings must
  // equal the registered names, which are bare here because no iteration count or time mode is
  // set. A renamed benchmark needs its pair changed too.
  return vyr_bench::run_with_ratios(argc, argv,
                                    {{"BM_ParseDocument", "BM_ParseDocumentRapidJsonDom"},
                                     {"BM_ParseDocument", "BM_ParseDocumentSimdjsonDom"},
                                     {"BM_WriteDocument", "BM_WriteDocumentRapidJsonWriter"},
                                     {"BM_ReadEventLineAsRecord", "BM_ReadEventLineRapidJsonDom"},
                                     {"BM_ReadEventLineAsRecord", "BM_ReadEventLineSimdjsonDom"},
                                     {"BM_WriteEventLine", "BM_WriteEventLineRapidJsonWriter"}});
}
