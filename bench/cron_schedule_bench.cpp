// The next fire time of a cron expression, whole (split, rewrite, parse, zone, search) and
// the search alone, for an expression that fires every minute, one that fires once every
// four years and one that never fires. The baseline is the least a search in local time must do:
// one local-to-UTC lookup and one UTC-to-local conversion in the same zone. After the runs the
// program prints each figure as a multiple of the baseline.

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "cron_task/cron_expression.hpp"
#include "cron_task/validation.hpp"
#include "time/time_zone.hpp"

namespace {

using namespace quillop;

constexpr char const* zone_name = "America/New_York";

time::TimeZone const& bench_zone() {
  static time::TimeZone const zone = *time::TimeZone::load(zone_name);
  return zone;
}

void zone_lookup_baseline(benchmark::State& state) {
  time::TimeZone const& zone = bench_zone();
  std::chrono::local_seconds local =
      std::chrono::local_days{std::chrono::year{2025} / 6 / 1} + std::chrono::hours{9};
  for (auto _ : state) {
    auto const found = zone.lookup(local);
    auto const back = zone.to_local(time::Instant{found.pre});
    benchmark::DoNotOptimize(back);
    local += std::chrono::seconds{61};
  }
}

void next_fire_time(benchmark::State& state, char const* expression) {
  for (auto _ : state) {
    auto fired = cron_task::next_cron_fire_time(expression, zone_name);
    benchmark::DoNotOptimize(fired);
  }
}

// The search alone, on an expression already read and a zone already loaded.
void search_only(benchmark::State& state, char const* normalized) {
  auto const parsed = cron_task::parse_cron_expression(normalized);
  if (!parsed) {
    state.SkipWithError(parsed.error().c_str());
    return;
  }
  time::Instant const after = time::now();
  for (auto _ : state) {
    auto fired = cron_task::next_fire_time_after(*parsed, bench_zone(), after);
    benchmark::DoNotOptimize(fired);
  }
}

BENCHMARK(zone_lookup_baseline);
BENCHMARK_CAPTURE(search_only, dense, "0 * * * * * *");
BENCHMARK_CAPTURE(search_only, leap_day, "0 0 9 29 2 * *");
BENCHMARK_CAPTURE(search_only, never, "0 0 0 30 2 * *");
BENCHMARK_CAPTURE(next_fire_time, dense, "* * * * *");
BENCHMARK_CAPTURE(next_fire_time, leap_day, "0 0 9 29 2 *");
BENCHMARK_CAPTURE(next_fire_time, never, "0 0 0 30 2 * *");

// Keeps each run's time per iteration beside the usual console output.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(std::vector<Run> const& runs) override {
    for (Run const& run : runs) {
      if (run.iterations > 0)
        nanos_per_iteration_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    auto const baseline = nanos_per_iteration_.find("zone_lookup_baseline");
    if (baseline == nanos_per_iteration_.end() || baseline->second <= 0) return;
    std::printf("\nper call, as a multiple of one lookup plus one to_local (%.1f ns):\n",
                baseline->second);
    for (auto const& [name, nanos] : nanos_per_iteration_) {
      if (name == baseline->first) continue;
      std::printf("  %-28s %10.1f ns  %8.1fx\n", name.c_str(), nanos, nanos / baseline->second);
    }
  }

 private:
  std::map<std::string, double> nanos_per_iteration_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
