// A console reporter that also keeps each benchmark's rate counter, so a benchmark program can
// print how our figures compare with a reference implementation measured in the same run.
#pragma once
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qvn::bench {

class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  // counter: the rate counter to compare ("bytes_per_second", "ops", ...).
  explicit TRatioReporter(std::string counter) : FCounter(std::move(counter)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    benchmark::ConsoleReporter::ReportRuns(runs);
    // With repetitions the median stands for the benchmark; otherwise its single run does.
    for (const Run& r : runs) {
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type != Run::RT_Iteration && !median) continue;
      auto it = r.counters.find(FCounter);
      if (it == r.counters.end()) continue;
      const std::string name = r.run_name.str();
      if (median) FMedian[name] = true;
      if (median || !FMedian[name]) FRates[name] = it->second.value;
    }
  }

  // Prints "label: ours / reference = ratio" for every pair that ran.
  void PrintRatios(const std::vector<std::pair<std::string, std::pair<std::string, std::string>>>& pairs) const {
    std::printf("\nRatios (%s, higher is better for the first):\n", FCounter.c_str());
    for (const auto& [label, names] : pairs) {
      auto a = FRates.find(names.first), b = FRates.find(names.second);
      if (a == FRates.end() || b == FRates.end() || b->second == 0) continue;
      std::printf("  %-40s %10.3g / %10.3g = %.3f\n", label.c_str(), a->second, b->second, a->second / b->second);
    }
  }

 private:
  std::string FCounter;
  std::map<std::string, double> FRates;
  std::map<std::string, bool> FMedian;
};

}  // namespace qvn::bench
