#pragma once
// RapidJSON as a reference: a Document parsed per text, and its Writer into a reused
// buffer. Benchmarks only; the product never links it.

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace vyr_bench {

inline void rapidjson_parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    rapidjson::Document doc;
    doc.Parse(text.data(), text.size());
    if (doc.HasParseError()) state.SkipWithError("RapidJSON refused the text");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

inline void rapidjson_write(benchmark::State& state, const std::string& text) {
  rapidjson::Document doc;
  doc.Parse(text.data(), text.size());
  rapidjson::StringBuffer out;
  for (auto _ : state) {
    out.Clear();
    rapidjson::Writer<rapidjson::StringBuffer> writer(out);
    doc.Accept(writer);
    benchmark::DoNotOptimize(out.GetString());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.GetSize()));
}

}  // namespace vyr_bench
