#pragma once

// The console reporter every bench runs with: it also keeps each
// benchmark's real time so main can print how ours compares with the
// reference measured in the same run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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
      if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.repetitions > 1)
        m_repetitions[run.run_name.str()].push_back(run.GetAdjustedRealTime());
      if (m_times == kMedians) {
        if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
          Keep(run.run_name.function_name, run);
        }
      } else if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        Keep(run.benchmark_name(), run);
      } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        // With repetitions, the median stands for the benchmark; it is
        // reported after the repetitions themselves.
        Keep(run.run_name.str(), run);
      }
    }
  }

  // Time of ours over time of the reference; nothing when either did not
  // run. A name may leave out the "/real_time" that UseRealTime() appends
  // (and the "/process_time" before it that MeasureProcessCPUTime() adds).
  std::optional<double> Ratio(const std::string& ours, const std::string& reference) const {
    const double* a = Find(m_realTime, ours);
    const double* b = Find(m_realTime, reference);
    if (!a || !b || *b <= 0) return std::nullopt;
    return *a / *b;
  }

  // The same over CPU time: on a loaded machine it shows the work done
  // where real time also shows waiting for a core.
  std::optional<double> CpuRatio(const std::string& ours, const std::string& reference) const {
    const double* a = Find(m_cpuTime, ours);
    const double* b = Find(m_cpuTime, reference);
    if (!a || !b || *b <= 0) return std::nullopt;
    return *a / *b;
  }

  // The real time of a run, when it ran.
  std::optional<double> Time(const std::string& name) const {
    const double* t = Find(m_realTime, name);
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

  // "ratio <ours>/<reference> = R", when both ran; with repetitions of
  // both, also the least, middle and greatest ratio of the repetitions
  // taken in pairs (the k-th of ours over the k-th of the reference, which
  // interleaving runs close together).
  void PrintRatio(const std::string& ours, const std::string& reference) const {
    std::optional<double> ratio = Ratio(ours, reference);
    if (!ratio) return;
    const std::vector<double>* a = Find(m_repetitions, ours);
    const std::vector<double>* b = Find(m_repetitions, reference);
    std::vector<double> pairs;
    for (size_t i = 0; a && b && i < std::min(a->size(), b->size()); ++i)
      if ((*b)[i] > 0) pairs.push_back((*a)[i] / (*b)[i]);
    if (pairs.size() < 2) {
      std::printf("ratio %s/%s = %.2f\n", ours.c_str(), reference.c_str(), *ratio);
      return;
    }
    std::sort(pairs.begin(), pairs.end());
    std::printf("ratio %s/%s = %.2f (repetitions paired: min %.2f, median %.2f, max %.2f over %zu)\n", ours.c_str(),
                reference.c_str(), *ratio, pairs.front(), pairs[pairs.size() / 2], pairs.back(), pairs.size());
  }

  // "cpu ratio <ours>/<reference> = R", when both ran.
  void PrintCpuRatio(const std::string& ours, const std::string& reference) const {
    if (std::optional<double> ratio = CpuRatio(ours, reference)) {
      std::printf("cpu ratio %s/%s = %.2f\n", ours.c_str(), reference.c_str(), *ratio);
    }
  }

 private:
  void Keep(const std::string& name, const Run& run) {
    m_realTime[name] = run.GetAdjustedRealTime();
    m_cpuTime[name] = run.GetAdjustedCPUTime();
  }

  // A run by its name, or by its name with the modifiers Google Benchmark
  // appends ("/iterations:1", "/min_time:1.000", "/real_time", ...).
  template <class T>
  static const T* Find(const std::map<std::string, T>& times, const std::string& name) {
    auto it = times.find(name);
    if (it != times.end()) return &it->second;
    const std::string prefix = name + "/";
    for (it = times.lower_bound(prefix); it != times.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
      if (OnlyModifiers(std::string_view(it->first).substr(prefix.size()))) return &it->second;
    }
    return nullptr;
  }

  static bool OnlyModifiers(std::string_view rest) {
    while (!rest.empty()) {
      const size_t slash = rest.find('/');
      const std::string_view part = rest.substr(0, slash);
      const bool modifier = part == "real_time" || part == "process_time" || part == "manual_time" ||
                            part.starts_with("iterations:") || part.starts_with("repeats:") ||
                            part.starts_with("min_time:") || part.starts_with("min_warmup_time:") ||
                            part.starts_with("threads:");
      if (!modifier) return false;
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    return true;
  }

  Times m_times;
  std::map<std::string, double> m_realTime;
  std::map<std::string, double> m_cpuTime;
  std::map<std::string, std::vector<double>> m_repetitions;  // real times, in the order run
};

using RatioPairs = std::vector<std::pair<std::string, std::string>>;
// A family of runs named "<family>/<size>" and its sizes, smallest first.
using GrowthFamilies = std::vector<std::pair<std::string, std::vector<long>>>;

// The usual main: runs the benchmarks the command line selects, then prints
// a ratio line per (ours, reference) pair. 1 on an unknown argument. With
// interleave, repetitions run in a shuffled order, so ours and its
// reference meet the machine in the same states.
inline int RunAndPrintRatios(int argc, char** argv, const RatioPairs& pairs, const GrowthFamilies& growth = {},
                             bool interleave = false) {
  std::vector<char*> args(argv, argv + argc);
  char interleaving[] = "--benchmark_enable_random_interleaving=true";
  if (interleave) args.insert(args.begin() + 1, interleaving);
  argc = static_cast<int>(args.size());
  argv = args.data();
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
