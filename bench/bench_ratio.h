#pragma once
// Ratios to a reference measured in the same run: after the usual table, each pair prints
// "ratio <path> / <reference> = X" from the two benchmarks' time per iteration (the median
// when repeated), so a rerun gives the figure anyone quotes: CPU time, which other load on
// a shared machine disturbs least, or real time for benchmarks that ask for it (sockets,
// files, child processes). Both of a pair must do the same work per iteration.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace vyr_bench {

struct RatioPair {
  std::string path;
  std::string reference;
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      const std::string name = run.run_name.str();
      // An unrepeated run stands for itself; a repeated one by its median.
      if (median || (run.run_type == Run::RT_Iteration && run.repetitions <= 1))
        seconds_[name] =
            run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios(const std::vector<RatioPair>& pairs) const {
    for (const RatioPair& pair : pairs) {
      auto path = seconds_.find(pair.path), reference = seconds_.find(pair.reference);
      if (path == seconds_.end() || reference == seconds_.end() || reference->second <= 0)
        continue;  // filtered out or failed
      std::printf("ratio %s / %s = %.2f\n", pair.path.c_str(), pair.reference.c_str(),
                  path->second / reference->second);
    }
  }

 private:
  std::map<std::string, double> seconds_;
};

// Registers `fn` to run once, timed in real time and reported in milliseconds: the form of
// the benches whose one iteration is a whole session or store.
template <class Fn>
benchmark::internal::Benchmark* register_once(const char* name, Fn fn) {
  return benchmark::RegisterBenchmark(name, fn)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->UseRealTime();
}

// Takes the options a bench reads itself out of the command line, leaving the rest to the
// benchmark library, which refuses what it does not know: `take` is given each argument and
// answers whether it was one of them.
template <class Take>
void take_own_options(int& argc, char** argv, Take take) {
  for (int i = 1; i < argc;) {
    if (!take(static_cast<const char*>(argv[i]))) {
      ++i;
      continue;
    }
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
  }
}

// The number of `arg` when it is the option `name` (given with its "="), such as
// "--events=1000".
inline std::optional<int> int_option(const char* arg, std::string_view name) {
  if (std::strncmp(arg, name.data(), name.size()) != 0) return std::nullopt;
  return std::atoi(arg + name.size());
}

// Runs the benchmarks the command line selects, then prints the ratios of `pairs`.
inline int run_with_ratios(int argc, char** argv, const std::vector<RatioPair>& pairs) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios(pairs);
  std::fflush(stdout);
  benchmark::Shutdown();
  return 0;
}

}  // namespace vyr_bench
