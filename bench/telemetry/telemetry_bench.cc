// Per-tick costs of metric output: turning object names into metric-name
// components, and building a sample of many points and flattening it.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/telemetry/telemetry.h"

namespace qx::telemetry {
namespace {

std::vector<std::string> Names() {
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) {
    names.push_back("Public.Order_Lines_" + std::to_string(2000 + i) + " (Größe)");
  }
  return names;
}

void BM_ScrubMetricNameComponent(benchmark::State& state) {
  const std::vector<std::string> names = Names();
  for (auto _ : state) {
    for (const std::string& n : names) benchmark::DoNotOptimize(ScrubMetricNameComponent(n));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.size()));
}
BENCHMARK(BM_ScrubMetricNameComponent);

void BM_ScrubDigestedName(benchmark::State& state) {
  const std::vector<std::string> names = Names();
  for (auto _ : state) {
    for (const std::string& n : names) {
      benchmark::DoNotOptimize(ScrubMetricNameComponent(DigestNumbers(n)));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.size()));
}
BENCHMARK(BM_ScrubDigestedName);

// One collector pass: a sample of `points` named points, then the
// observations the sender encodes.
void BM_BuildSample(benchmark::State& state) {
  const int points = static_cast<int>(state.range(0));
  std::vector<std::string> names;
  for (int i = 0; i < points; ++i) {
    names.push_back("pgsql.table." + std::to_string(i) + ".seq_scan.count");
  }
  for (auto _ : state) {
    Sample s = NewSample();
    s.Host = 42;
    s.Timestamp = 1700000000;
    for (int i = 0; i < points; ++i) s.Add(names[i], i, kCounter);
    benchmark::DoNotOptimize(s.GetObservations());
  }
  state.SetItemsProcessed(state.iterations() * points);
}
BENCHMARK(BM_BuildSample)->Arg(10)->Arg(1000);

}  // namespace
}  // namespace qx::telemetry
