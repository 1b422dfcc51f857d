// One processlist tick on a real handle against a test-bed server holding
// many sessions: 90% idle, 10% in pg_sleep under texts with distinct
// digests. Each size is timed twice: the collector's tick (statement, rows,
// digests, points, sample) and, as the baseline, a bare libpq read of the
// same tick statement that touches every value.
//
// CPU is the process clock (the collector runs on its own thread), wall
// time is real time. Counters: "statements" run per tick (the agent's
// prefixed statements, from pg_stat_statements).
//
// Goals:
//   - at most 3 statements per tick;
//   - CPU at most 3 ms per tick with 1,000 sessions, and at most 2.5 x the
//     bare read of the same statement in the same run;
//   - the 1,000-session tick costs at most 12 x the 100-session tick.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dbagent/options.h"
#include "log/log.h"
#include "metricagent/prefix.h"
#include "qx_pgsql_metrics/processlist/discovery.h"
#include "qx_pgsql_metrics/processlist/processlist.h"
#include "testbed/pg.h"

namespace qx {
namespace {

constexpr int kMaxSessions = 1000;

// Letters only: digits would be folded away by the digest.
std::string Letters(int n) {
  std::string s;
  do {
    s += static_cast<char>('a' + n % 26);
    n /= 26;
  } while (n > 0);
  return s;
}

struct Bed {
  std::unique_ptr<testbed::PgCluster> pg;
  std::vector<PGconn*> sessions;
  dbcontrol::DB db;
  PGconn* bare = nullptr;

  Bed() {
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
    log::SetLevel(3);
    testbed::PgOptions opts;
    opts.settings = {{"max_connections", "1100"}, {"shared_buffers", "'64MB'"}};
    std::string error;
    pg = testbed::PgCluster::Start(opts, &error);
    if (!pg) {
      fprintf(stderr, "cluster: %s\n", error.c_str());
      std::abort();
    }
    pq::Config c;
    c.params = {{"host", pg->host()},      {"port", std::to_string(pg->port())},
                {"user", pg->superuser()}, {"password", pg->password()},
                {"dbname", "postgres"},    {"sslmode", "disable"}};
    dbcontrol::SetConcurrency(1);
    db = std::move(dbcontrol::DB::Open(c)).value();
    bare = Connect();
  }
  ~Bed() {
    for (PGconn* s : sessions) PQfinish(s);
    PQfinish(bare);
  }
  PGconn* Connect() {
    PGconn* c = PQconnectdb(pg->ConnString().c_str());
    if (PQstatus(c) != CONNECTION_OK) {
      fprintf(stderr, "connect: %s\n", PQerrorMessage(c));
      std::abort();
    }
    return c;
  }
  // Grows the session count to n, every tenth one sleeping.
  void Sessions(int n) {
    while (static_cast<int>(sessions.size()) < n) {
      PGconn* c = Connect();
      const int i = static_cast<int>(sessions.size());
      if (i % 10 == 9) {
        PQsendQuery(c, ("select pg_sleep(3600) as " + Letters(i)).c_str());
      }
      sessions.push_back(c);
    }
  }
  double AgentStatements() {
    PGresult* r = PQexec(bare,
                         "SELECT coalesce(sum(calls), 0) FROM pg_stat_statements WHERE query "
                         "LIKE '/*qxopts%'");
    const double n = PQresultStatus(r) == PGRES_TUPLES_OK ? atof(PQgetvalue(r, 0, 0)) : -1;
    PQclear(r);
    return n;
  }
};

Bed& TheBed() {
  static Bed* bed = new Bed();  // lives to the end of the process
  return *bed;
}

void BM_ProcesslistTick(benchmark::State& st) {
  Bed& bed = TheBed();
  bed.Sessions(static_cast<int>(st.range(0)));
  dbagent::GlobalOptions().host_id = 1;
  checkin::testing::Reset();
  auto state = checkin::Start("getPgStatActivity");
  rt::Chan<telemetry::Sample> metrics(1);
  rt::Chan<polytick::Time> ticks(0);
  main::processlist::Env env;
  env.metrics = metrics;
  env.db = &bed.db;
  env.host = 1;
  main::processlist::Memory memory;
  std::thread task([&] { main::getPgStatActivity(env, ticks, {}, memory, *state); });
  uint32_t second = 1;
  ticks.Send(polytick::Time(std::chrono::seconds(second++)));  // discovery and a first tick
  (void)metrics.Recv();
  const double before = bed.AgentStatements();
  int64_t n = 0;
  for (auto _ : st) {
    ticks.Send(polytick::Time(std::chrono::seconds(second++)));
    auto s = metrics.Recv();
    benchmark::DoNotOptimize(s);
    ++n;
  }
  // The count itself is one of the agent's statements only when it is
  // prefixed, which it is not.
  st.counters["statements"] = (bed.AgentStatements() - before) / static_cast<double>(n);
  ticks.Close();
  task.join();
  state->Exit();
}

void BM_BareRead(benchmark::State& st) {
  Bed& bed = TheBed();
  bed.Sessions(static_cast<int>(st.range(0)));
  checkin::testing::Reset();
  auto state = checkin::Start("discovery");
  auto plan = main::processlist::DiscoverDirect(bed.db, "false", *state);
  if (!plan) {
    st.SkipWithError("discovery failed");
    return;
  }
  size_t touched = 0;
  for (auto _ : st) {
    PGresult* r = PQexec(bed.bare, plan->statement.c_str());
    const int rows = PQntuples(r), cols = PQnfields(r);
    for (int i = 0; i < rows; ++i) {
      for (int j = 0; j < cols; ++j) {
        if (!PQgetisnull(r, i, j)) touched += strlen(PQgetvalue(r, i, j));
      }
    }
    PQclear(r);
  }
  benchmark::DoNotOptimize(touched);
  state->Exit();
}

// Sessions only grow: each size runs both before the next size.
BENCHMARK(BM_ProcesslistTick)
    ->Arg(100)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareRead)
    ->Arg(100)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcesslistTick)
    ->Arg(kMaxSessions)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareRead)
    ->Arg(kMaxSessions)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qx
