// The main of a benchmark program that ends with its own figures: Google
// Benchmark's console output for the benchmarks the command line selects,
// then a summary (ratios against the reference measured in the same run)
// computed from the runs that finished.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace zub::bench {

// The runs that finished without an error, by the benchmark's function name.
class FinishedRuns {
 public:
  // Real time per iteration in milliseconds, whatever unit the run reported in.
  std::optional<double> ms(const std::string& name) const;
  // A user counter's final value (a rate is per second).
  std::optional<double> counter(const std::string& name, const std::string& counter) const;

  void add(const std::string& name, double ms, std::map<std::string, double> counters);

 private:
  struct Run {
    double ms;
    std::map<std::string, double> counters;
  };
  std::map<std::string, Run> runs_;
};

// Runs the selected benchmarks, then `summarize` with those that finished.
// Returns main's exit code.
int run_and_summarize(int argc, char** argv,
                      const std::function<void(const FinishedRuns&)>& summarize);

}  // namespace zub::bench
