/*
 * Runs Google Benchmark with a console reporter that also copies results into a map, then hands
 * that map to the caller's summary. The reporter fills FinishedRuns while RunSpecifiedBenchmarks
 * runs, so the summary must come after it; looking up a missing benchmark or counter gives
 * nullopt, not zero.
 */
#include "testing/bench_summary/bench_summary.h"

#include <benchmark/benchmark.h>

#include <utility>
#include <vector>

namespace zub::bench {

std::optional<double> FinishedRuns::ms(const std::string& name) const {
  auto it = runs_.find(name);
  if (it == runs_.end()) return std::nullopt;
  return it->second.ms;
}

std::optional<double> FinishedRuns::counter(const std::string& name,
                                            const std::string& counter) const {
  auto it = runs_.find(name);
  if (it == runs_.end()) return std::nullopt;
  auto c = it->second.counters.find(counter);
  if (c == it->second.counters.end()) return std::nullopt;
  return c->second;
}

void FinishedRuns::add(const std::string& name, double ms, std::map<std::string, double> counters) {
  runs_[name] = Run{ms, std::move(counters)};
}

namespace {

// Console output, keeping each finished run for the summary.
class KeepingReporter : public benchmark::ConsoleReporter {
 public:
  explicit KeepingReporter(FinishedRuns& runs) : runs_(runs) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      // With repetitions, the mean stands for the benchmark.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "mean") continue;
      // The adjusted time is in the run's own unit, so dividing by that unit's multiplier gives
      // seconds: 250 us / 1e6 * 1e3 = 0.25 ms.
      const double ms =
          run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e3;
      std::map<std::string, double> counters;
      for (const auto& [name, counter] : run.counters) counters[name] = counter.value;
      // The function name leaves out the arguments and add() overwrites, so of several runs under
      // one name the last reported is kept.
      runs_.add(run.run_name.function_name, ms, std::move(counters));
    }
  }

 private:
  FinishedRuns& runs_;
};

}  // namespace

int run_and_summarize(int argc, char** argv,
                      const std::function<void(const FinishedRuns&)>& summarize) {
  benchmark::Initialize(&argc, argv);
  FinishedRuns runs;
  KeepingReporter reporter(runs);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  summarize(runs);
  benchmark::Shutdown();
  return 0;
}

}  // namespace zub::bench
