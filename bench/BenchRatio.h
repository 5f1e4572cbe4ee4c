#pragma once

// The console reporter every bench runs with: it also keeps each
// benchmark's real time so main can print how ours compares with the
// reference measured in the same run. With repetitions it keeps every
// repetition's time too, and a ratio or growth line then gives the spread
// of the figure over the repetitions (min, median, max), each repetition
// of ours set against the repetition of the reference with the same index:
// with interleaving those ran in the same stretch of the run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <functional>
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
      if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.repetitions > 1) KeepRepetition(run);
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

  // The real time of each repetition of a run, by repetition index; empty
  // when it ran without repetitions (or some of them failed).
  std::vector<double> RepetitionTimes(const std::string& name, bool cpu = false) const {
    const std::vector<double>* times = Find(cpu ? m_cpuRepetitions : m_repetitions, name);
    if (!times) return {};
    for (double t : *times) {
      if (!(t > 0)) return {};
    }
    return *times;
  }

  // A figure computed from the times of the named runs, once per
  // repetition: f is handed each run's time in that repetition, in the
  // order of names, and returns nothing where the figure has no value.
  // Empty when a run has no repetitions or they differ in number.
  using RepetitionFigure = std::function<std::optional<double>(const std::vector<double>&)>;
  std::vector<double> PerRepetition(const std::vector<std::string>& names, const RepetitionFigure& f,
                                    bool cpu = false) const {
    std::vector<std::vector<double>> times;
    for (const std::string& name : names) {
      times.push_back(RepetitionTimes(name, cpu));
      if (times.back().empty() || times.back().size() != times.front().size()) return {};
    }
    std::vector<double> figures;
    for (size_t i = 0; !times.empty() && i < times.front().size(); ++i) {
      std::vector<double> these;
      for (const std::vector<double>& t : times) these.push_back(t[i]);
      if (std::optional<double> figure = f(these)) figures.push_back(*figure);
    }
    return figures;
  }

  // "<label> = M (min A, median M, max B over N interleaved repetitions)",
  // M the median of the figures; nothing when there are none.
  static void PrintSpread(const std::string& label, std::vector<double> figures) {
    if (figures.empty()) return;
    std::sort(figures.begin(), figures.end());
    const size_t n = figures.size();
    const double median = n % 2 ? figures[n / 2] : (figures[n / 2 - 1] + figures[n / 2]) / 2;
    std::printf("%s = %.2f (min %.2f, median %.2f, max %.2f over %zu interleaved repetitions)\n", label.c_str(),
                median, figures.front(), median, figures.back(), n);
  }

  // The ratio line with its spread when both ran with as many repetitions,
  // then the same over the bench thread's CPU time ("cpu ratio ..."), the
  // steadier figure on a loaded machine for work done on that thread (not
  // printed for runs timed by hand); the plain ratio line otherwise.
  void PrintRatioSpread(const std::string& ours, const std::string& reference) const {
    const auto ratio = [](const std::vector<double>& t) { return std::optional<double>(t[0] / t[1]); };
    std::vector<double> ratios = PerRepetition({ours, reference}, ratio);
    if (ratios.empty()) return PrintRatio(ours, reference);
    PrintSpread("ratio " + ours + "/" + reference, std::move(ratios));
    PrintSpread("cpu ratio " + ours + "/" + reference, PerRepetition({ours, reference}, ratio, true));
  }

  // The growth line, then with repetitions a line per step,
  // "growth <family> <size>-><size> (xN size) = F (min ..., median ...,
  // max ...)", and the same over CPU time ("cpu growth ...", not for runs
  // timed by hand).
  void PrintGrowthSpread(const std::string& family, const std::vector<long>& sizes) const {
    PrintGrowth(family, sizes);
    for (size_t k = 1; k < sizes.size(); ++k) {
      const std::string from = family + "/" + std::to_string(sizes[k - 1]);
      const std::string to = family + "/" + std::to_string(sizes[k]);
      const auto step = [](const std::vector<double>& t) { return std::optional<double>(t[0] / t[1]); };
      const std::string label = family + " " + std::to_string(sizes[k - 1]) + "->" + std::to_string(sizes[k]) +
                                " (x" + std::to_string(sizes[k] / sizes[k - 1]) + " size)";
      PrintSpread("growth " + label, PerRepetition({to, from}, step));
      PrintSpread("cpu growth " + label, PerRepetition({to, from}, step, true));
    }
  }

 private:
  void Keep(const std::string& name, const Run& run) {
    m_realTime[name] = run.GetAdjustedRealTime();
    m_cpuTime[name] = run.GetAdjustedCPUTime();
  }

  void KeepRepetition(const Run& run) {
    const size_t index = static_cast<size_t>(run.repetition_index);
    std::vector<double>& times = m_repetitions[run.run_name.str()];
    if (times.size() <= index) times.resize(index + 1, 0.0);
    times[index] = run.GetAdjustedRealTime();
    // A manual time is the bench's own clock over work that may run on
    // other threads: the bench thread's CPU time says nothing of it.
    if (run.run_name.time_type == "manual_time") return;
    std::vector<double>& cpu = m_cpuRepetitions[run.run_name.str()];
    if (cpu.size() <= index) cpu.resize(index + 1, 0.0);
    cpu[index] = run.GetAdjustedCPUTime();
  }

  // A run by its name, or by its name with the modifiers Google Benchmark
  // appends ("/iterations:1", "/min_time:1.000", "/real_time", ...).
  template <typename T>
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
  std::map<std::string, std::vector<double>> m_repetitions;     // real times, by repetition index
  std::map<std::string, std::vector<double>> m_cpuRepetitions;  // CPU times, by repetition index
};

using RatioPairs = std::vector<std::pair<std::string, std::string>>;
// A family of runs named "<family>/<size>" and its sizes, smallest first.
using GrowthFamilies = std::vector<std::pair<std::string, std::vector<long>>>;

// Hands Google Benchmark the command line, with interleaved repetitions
// first when asked (the command line's own flags come after, so they
// win): repetitions > 1 runs each benchmark that many times, unless it
// sets its own count, and shuffles the order of all of them, so that ours
// and its reference meet the machine in the same states. False on an
// unknown argument.
inline bool InitializeBenchmarks(int argc, char** argv, bool interleave = false, int repetitions = 0) {
  static std::vector<std::string> extra;
  extra.clear();
  if (interleave || repetitions > 1) extra.push_back("--benchmark_enable_random_interleaving=true");
  if (repetitions > 1) extra.push_back("--benchmark_repetitions=" + std::to_string(repetitions));
  static std::vector<char*> args;
  args.assign(argv, argv + argc);
  for (size_t i = 0; i < extra.size(); ++i) args.insert(args.begin() + 1 + static_cast<long>(i), extra[i].data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  return !benchmark::ReportUnrecognizedArguments(count, args.data());
}

// The usual main: runs the benchmarks the command line selects, then prints
// a ratio line per (ours, reference) pair and a growth line per family,
// with their spread over the repetitions where there are any. 1 on an
// unknown argument. See InitializeBenchmarks for interleave and
// repetitions.
inline int RunAndPrintRatios(int argc, char** argv, const RatioPairs& pairs, const GrowthFamilies& growth = {},
                             bool interleave = false, int repetitions = 0) {
  if (!InitializeBenchmarks(argc, argv, interleave, repetitions)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& [ours, reference] : pairs) reporter.PrintRatioSpread(ours, reference);
  for (const auto& [family, sizes] : growth) reporter.PrintGrowthSpread(family, sizes);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench_support
