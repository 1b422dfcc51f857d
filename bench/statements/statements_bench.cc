// The statement collector's work per cycle after the read: 20,000 rows of
// the per-tick statement added up per statement, role and database, a tenth
// of them changed since the last cycle, derived into pending metrics and
// named. Goal: well under the 20 ms of process CPU a whole cycle may cost
// (the read itself, on the server and in the driver, is the rest).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "qx_pgsql_metrics/statements/dimension.h"
#include "rt/fmt.h"

namespace qx::statements {
namespace {

class fixedPrefix final : public prefixFunc {
 public:
  explicit fixedPrefix(std::string p) : p_(std::move(p)) {}
  rt::Result<std::string> Prefix() override { return p_; }

 private:
  std::string p_;
};

prefixFuncs Named(const std::string& key, IDProvider*) {
  return {std::make_shared<fixedPrefix>("host.queries.q." + key)};
}

struct row {
  std::string key;
  stmtRawSummary raw;
};

void BM_CycleAfterTheRead(benchmark::State& state) {
  constexpr int kRows = 20000;
  const OptimizationType cpu{OptimizationType::kCpu};
  dimension by_user("User", nullptr, cpu, Named);
  dimension by_query("Query", nullptr, cpu, Named);
  dimension by_db("Database", nullptr, cpu, Named);
  by_query.SetTrackerLimit(30000);
  by_query.SetTotals(totalPrefixFuncFactory);
  std::vector<row> rows(kRows);
  for (int i = 0; i < kRows; ++i) {
    rows[i].key = rt::Sprintf("%d,%d,%d", 10 + i % 7, 16384 + i % 3, int64_t{1000003} * i);
    rows[i].raw.calls = 1;
    rows[i].raw.raw.fill("12.5");
    rows[i].raw.datid = std::to_string(16384 + i % 3);
    rows[i].raw.userid = std::to_string(10 + i % 7);
  }
  std::vector<specimenHolder> pending;
  pending.reserve(20000);
  stmtRowCounters counters;
  uint32_t now = 1'700'000'000;
  int cycle = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = cycle % 10; i < kRows; i += 10) rows[i].raw.calls += 3;  // a tenth changed
    ++cycle;
    state.ResumeTiming();
    by_user.StartCycle(now);
    by_query.StartCycle(now);
    by_db.StartCycle(now);
    for (const row& r : rows) {
      counters.Parse(r.raw);
      by_user.Aggregate(r.raw.userid, r.raw, counters);
      by_query.Aggregate(r.key, r.raw, counters);
      by_db.Aggregate(r.raw.datid, r.raw, counters);
    }
    pending.clear();
    by_user.DeriveMetrics(pending);
    by_query.DeriveMetrics(pending);
    by_db.DeriveMetrics(pending);
    telemetry::PointMap points;
    for (const specimenHolder& p : pending) {
      auto s = p.Specimen();
      if (s.ok()) points[s->Name].Value += s->Value;
    }
    benchmark::DoNotOptimize(points);
    ++now;
  }
  state.counters["pending"] = static_cast<double>(pending.size());
}
BENCHMARK(BM_CycleAfterTheRead)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qx::statements

BENCHMARK_MAIN();
