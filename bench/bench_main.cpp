// Shared main for every benchmark program. Benchmarks come in groups named
// "<group>/<case>"; the case named "baseline" is the reference measured in the same run, and
// after the usual table each other case of the group is printed as a ratio to it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      std::string name = run.benchmark_name();
      auto slash = name.find('/');
      if (slash == std::string::npos) continue;
      // "<group>/<case>" possibly followed by suffixes such as "/real_time".
      auto case_end = name.find('/', slash + 1);
      std::string case_name = name.substr(slash + 1, case_end == std::string::npos ? case_end : case_end - slash - 1);
      times_[name.substr(0, slash)][case_name] = run.GetAdjustedRealTime();
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [group, cases] : times_) {
      auto baseline = cases.find("baseline");
      if (baseline == cases.end() || baseline->second <= 0) continue;
      for (const auto& [name, time] : cases) {
        if (name == "baseline") continue;
        std::printf("%s: %s takes %.2fx the baseline's time\n", group.c_str(), name.c_str(),
                    time / baseline->second);
      }
    }
  }

 private:
  std::map<std::string, std::map<std::string, double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
