// The statement collector's cycles.
//
// BM_CycleWithTheRead: whole cycles of the real collector against a
// test-bed PostgreSQL 15 tracking 20,000 statements, a tenth of them run
// again (with timing paused) before each cycle: the read, the sums, the
// rates, the names and the sample. CPU is the process clock (the collector
// and its name providers run on their own threads); "cpu_ms" is the same
// per cycle, "server_ms" the read's own run time as the collector reports
// it (rds.query_time_us, wall time, the server's share included).
// Goal: cpu_ms under 20 ("goal_cpu_ms").
//
// BM_RssOverCycles: 1,000 such cycles; "rss_growth_kb" is the growth of
// the process's resident set from the first to the last of them.
// Goal: under 1 MB ("goal_rss_kb").
//
// BM_ReadAsCopyLines, BM_ReadAsResultSet: the read alone (statement and
// scan of every row), as the collector sends it and as a plain result set;
// "thread_user_ms" and "thread_sys_ms" split the reading thread's time
// between the process and the kernel (socket reads and wake-ups).
//
// BM_CycleAfterTheRead: the work after the read alone on 20,000 rows made
// in memory, a tenth changed per cycle: sums, rates and names.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "checkin/checkin.h"
#include "dbagent/options.h"
#include "log/log.h"
#include "metricagent/prefix.h"
#include "qx_pgsql_metrics/statements/dimension.h"
#include "qx_pgsql_metrics/statements/query_metrics.h"
#include "qx_pgsql_metrics/statements/sources.h"
#include "rt/fmt.h"
#include "testbed/pg.h"

namespace qx::statements {
namespace {

constexpr int kStatements = 20000;

double ProcessCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double RusageMs(int who, bool sys) {
  rusage u{};
  getrusage(who, &u);
  const timeval& t = sys ? u.ru_stime : u.ru_utime;
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
}

double RssKb() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f != nullptr) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024;
}

// A server tracking 20,000 distinct statements and the collector reading it,
// driven tick by tick.
struct Bed {
  std::unique_ptr<testbed::PgCluster> pg;
  dbcontrol::DB admin;
  std::shared_ptr<checkin::State> state;
  rt::Chan<telemetry::Sample> metrics{1};
  rt::Chan<polytick::Time> ticks{0};
  std::thread task;
  uint32_t second = 1'700'000'000;
  int tenth = 0;

  Bed() {
    log::SetLevel(3);
    testbed::PgOptions opts;
    opts.settings = {{"pg_stat_statements.max", "25000"}, {"shared_buffers", "'64MB'"}};
    std::string error;
    pg = testbed::PgCluster::Start(opts, &error);
    if (!pg) {
      std::fprintf(stderr, "cluster: %s\n", error.c_str());
      std::abort();
    }
    pq::Config c;
    c.params = {{"host", pg->host()},      {"port", std::to_string(pg->port())},
                {"user", pg->superuser()}, {"password", pg->password()},
                {"dbname", "postgres"},    {"sslmode", "disable"}};
    dbcontrol::SetConcurrency(1);
    admin = std::move(dbcontrol::DB::Open(c)).value();
    // Statement i has i % 100 + 1 columns and an IN list of i / 100 + 1
    // constants: 20,000 query ids.
    Must(admin.Exec(
        "CREATE FUNCTION qx_bench_run(part int, parts int) RETURNS void LANGUAGE plpgsql AS $$ "
        "BEGIN FOR i IN 0..19999 LOOP CONTINUE WHEN i % parts <> part; "
        "EXECUTE 'SELECT ' || repeat('1, ', i % 100) || '1 WHERE 1 IN (' || "
        "repeat('1, ', i / 100) || '1)'; END LOOP; END $$"));
    Must(admin.Exec("SELECT qx_bench_run(0, 1)"));
    auto db = std::make_shared<dbcontrol::DB>(std::move(dbcontrol::DB::Open(c)).value());
    dbagent::GlobalOptions().host_id = 1;
    checkin::testing::Reset();
    state = checkin::Start("GetQueryMetrics");
    task = std::thread([this, db] {
      GetQueryMetrics(metrics, nullptr, ticks, db, OptimizationType{OptimizationType::kCpu},
                      std::chrono::minutes(5), 30000, *state);
    });
    // Every key is new in the first cycle and named in the ten after it.
    for (int i = 0; i < 12; ++i) {
      RunATenth();
      Cycle();
    }
    std::fprintf(stderr, "statements_bench: 20,000 statements tracked and named\n");
  }
  static void Must(const rt::Result<pq::ExecResult>& r) {
    if (!r.ok()) {
      std::fprintf(stderr, "bench statement: %s\n", r.error().message().c_str());
      std::abort();
    }
  }
  void RunATenth() { Must(admin.Exec(rt::Sprintf("SELECT qx_bench_run(%d, 10)", tenth++ % 10))); }
  telemetry::Sample Cycle() {
    ticks.Send(polytick::Time(std::chrono::seconds(second++)));
    auto s = metrics.Recv();
    if (!s) std::abort();
    return *s;
  }
  double Gauge(const telemetry::Sample& s, const std::string& name) {
    auto it = s.Points->find(name);
    return it == s.Points->end() ? -1 : it->second.Value;
  }
};

Bed& TheBed() {
  static Bed* bed = new Bed();  // lives to the end of the process
  return *bed;
}

void BM_CycleWithTheRead(benchmark::State& st) {
  Bed& bed = TheBed();
  double cpu = 0, server = 0, rows = 0;
  int64_t n = 0;
  for (auto _ : st) {
    st.PauseTiming();
    bed.RunATenth();
    st.ResumeTiming();
    const double start = ProcessCpuMs();
    telemetry::Sample s = bed.Cycle();
    cpu += ProcessCpuMs() - start;
    server += bed.Gauge(s, "agents.qx_pgsql_metrics.rds.query_time_us") / 1e3;
    rows = bed.Gauge(s, "agents.qx_pgsql_metrics.rds.row_count");
    ++n;
  }
  st.counters["cpu_ms"] = cpu / static_cast<double>(n);
  st.counters["server_ms"] = server / static_cast<double>(n);
  st.counters["rows"] = rows;
  st.counters["goal_cpu_ms"] = 20;
}
BENCHMARK(BM_CycleWithTheRead)
    ->Iterations(100)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_RssOverCycles(benchmark::State& st) {
  Bed& bed = TheBed();
  double first = 0;
  int64_t n = 0;
  for (auto _ : st) {
    st.PauseTiming();
    bed.RunATenth();
    st.ResumeTiming();
    benchmark::DoNotOptimize(bed.Cycle());
    if (n++ == 0) first = RssKb();
  }
  st.counters["rss_growth_kb"] = RssKb() - first;
  st.counters["rss_kb"] = RssKb();
  st.counters["goal_rss_kb"] = 1024;
}
BENCHMARK(BM_RssOverCycles)
    ->Iterations(1000)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The read alone, on a handle of its own: the per-tick statement's rows
// scanned into the collector's targets, as COPY lines (the collector's
// transport) and, for comparison, as a result set of the bare statement.
void ReadRows(benchmark::State& st, bool copy) {
  Bed& bed = TheBed();
  auto text = serverQuery(bed.admin, kStatementsByPK);
  if (!text.ok()) {
    st.SkipWithError("no statement text");
    return;
  }
  const std::string statement =
      copy ? perTickStatement(*text) : metricagent::SQLCommentPrefix() + *text;
  std::string_view key;
  stmtRawSummary raw;
  std::vector<pq::Dest> targets{pq::Dest(key)};
  for (const pq::Dest& d : raw.QueryParams()) targets.push_back(d);
  double cpu = 0, rows = 0, tu = 0, ts = 0;
  int64_t n = 0;
  for (auto _ : st) {
    const double start = ProcessCpuMs();
    const double u0 = RusageMs(RUSAGE_THREAD, false), s0 = RusageMs(RUSAGE_THREAD, true);
    auto r = copy ? bed.admin.QueryCopy(statement) : bed.admin.Query(statement);
    if (!r.ok()) {
      st.SkipWithError(r.error().message().c_str());
      return;
    }
    rows = 0;
    while (r->Next()) {
      if (r->ScanInto(targets)) std::abort();
      ++rows;
    }
    (void)r->Close();
    cpu += ProcessCpuMs() - start;
    tu += RusageMs(RUSAGE_THREAD, false) - u0;
    ts += RusageMs(RUSAGE_THREAD, true) - s0;
    ++n;
  }
  st.counters["cpu_ms"] = cpu / static_cast<double>(n);
  st.counters["rows"] = rows;
  st.counters["thread_user_ms"] = tu / static_cast<double>(n);
  st.counters["thread_sys_ms"] = ts / static_cast<double>(n);
}
void BM_ReadAsCopyLines(benchmark::State& st) { ReadRows(st, true); }
void BM_ReadAsResultSet(benchmark::State& st) { ReadRows(st, false); }
BENCHMARK(BM_ReadAsCopyLines)
    ->Iterations(20)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAsResultSet)
    ->Iterations(20)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

class fixedPrefix final : public prefixFunc {
 public:
  explicit fixedPrefix(std::string p) : p_(std::move(p)) {}
  rt::Result<std::string> Resolve() override { return p_; }

 private:
  std::string p_;
};

prefixFuncs Named(const std::string& key, IDProvider*) {
  return {std::make_shared<fixedPrefix>("host.queries.q." + key)};
}

struct row {
  std::string key, datid, userid;
  stmtRawSummary raw;
};

void BM_CycleAfterTheRead(benchmark::State& state) {
  const OptimizationType cpu{OptimizationType::kCpu};
  dimension by_user("User", nullptr, cpu, Named);
  dimension by_query("Query", nullptr, cpu, Named);
  dimension by_db("Database", nullptr, cpu, Named);
  by_query.SetTrackerLimit(30000);
  by_query.SetTotals(totalPrefixFuncFactory);
  std::vector<row> rows(kStatements);
  for (int i = 0; i < kStatements; ++i) {
    rows[i].key = rt::Sprintf("%d,%d,%d", 10 + i % 7, 16384 + i % 3, int64_t{1000003} * i);
    rows[i].raw.calls = 1;
    rows[i].raw.raw.fill("12.5");
    rows[i].datid = std::to_string(16384 + i % 3);
    rows[i].userid = std::to_string(10 + i % 7);
    rows[i].raw.datid = rows[i].datid;
    rows[i].raw.userid = rows[i].userid;
  }
  std::vector<specimenHolder> pending;
  pending.reserve(20000);
  stmtRowCounters counters;
  uint32_t now = 1'700'000'000;
  int cycle = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = cycle % 10; i < kStatements; i += 10) rows[i].raw.calls += 3;  // a tenth changed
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
