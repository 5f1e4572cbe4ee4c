#pragma once

// The console reporter every bench runs with: it also keeps each
// benchmark's real time so main can print how ours compares with the
// reference measured in the same run.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bench_support {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  enum Times {
    kEachRun,  // every error-free run, by its full name (with repetitions,
               // their median)
    kMedians,  // the median of the repetitions, by the function's name
  };
  explicit RatioReporter(Times times = kEachRun) : m_times(times) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (m_times == kMedians) {
        if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
          m_realTime[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
      } else if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        m_realTime[run.benchmark_name()] = run.GetAdjustedRealTime();
      } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        // With repetitions, the median stands for the benchmark; it is
        // reported after the repetitions themselves.
        m_realTime[run.run_name.str()] = run.GetAdjustedRealTime();
      }
    }
  }

  // Time of ours over time of the reference; nothing when either did not
  // run. A name may leave out the "/real_time" that UseRealTime() appends.
  std::optional<double> Ratio(const std::string& ours, const std::string& reference) const {
    const double* a = Find(ours);
    const double* b = Find(reference);
    if (!a || !b || *b <= 0) return std::nullopt;
    return *a / *b;
  }

  // The real time of a run, when it ran.
  std::optional<double> Time(const std::string& name) const {
    const double* t = Find(name);
    return t ? std::optional<double>(*t) : std::nullopt;
  }

  // "growth <family>: t1 -> t2 -> ... (xF each)" over the sizes that ran,
  // each size's run named "<family>/<size>".
  void PrintGrowth(const std::string& family, const std::vector<long>& sizes) const {
    std::string line = "growth " + family + ":";
    std::optional<double> previous;
    long previousSize = 0;
    bool any = false;
    for (long size : sizes) {
      std::optional<double> t = Time(family + "/" + std::to_string(size));
      if (!t) continue;
      char piece[128];
      if (previous && *previous > 0) {
        std::snprintf(piece, sizeof piece, " -> %ldx size: %.4g (x%.2f)", size / (previousSize ? previousSize : 1),
                      *t, *t / *previous);
      } else {
        std::snprintf(piece, sizeof piece, " %ld: %.4g", size, *t);
      }
      line += piece;
      previous = t;
      previousSize = size;
      any = true;
    }
    if (any) std::printf("%s\n", line.c_str());
  }

  // "ratio <ours>/<reference> = R", when both ran.
  void PrintRatio(const std::string& ours, const std::string& reference) const {
    if (std::optional<double> ratio = Ratio(ours, reference)) {
      std::printf("ratio %s/%s = %.2f\n", ours.c_str(), reference.c_str(), *ratio);
    }
  }

 private:
  const double* Find(const std::string& name) const {
    auto it = m_realTime.find(name);
    if (it == m_realTime.end()) it = m_realTime.find(name + "/real_time");
    if (it == m_realTime.end()) it = m_realTime.find(name + "/manual_time");
    return it == m_realTime.end() ? nullptr : &it->second;
  }

  Times m_times;
  std::map<std::string, double> m_realTime;
};

using RatioPairs = std::vector<std::pair<std::string, std::string>>;
// A family of runs named "<family>/<size>" and its sizes, smallest first.
using GrowthFamilies = std::vector<std::pair<std::string, std::vector<long>>>;

// The usual main: runs the benchmarks the command line selects, then prints
// a ratio line per (ours, reference) pair. 1 on an unknown argument.
inline int RunAndPrintRatios(int argc, char** argv, const RatioPairs& pairs, const GrowthFamilies& growth = {}) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& [ours, reference] : pairs) reporter.PrintRatio(ours, reference);
  for (const auto& [family, sizes] : growth) reporter.PrintGrowth(family, sizes);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench_support
