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
// BM_ExecAlone: the bare statement as a plain result set, its rows not
// scanned: what the client spends on fetching the rows alone. A yardstick
// of this machine's speed, to compare the figures above with ones taken
// on another machine.
//
// BM_CycleAfterTheRead: the work after the read alone on 20,000 rows made
// in memory, a tenth changed per cycle: sums, rates and names.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "checkin/checkin.h"
#include "core/aggregator/fake_aggregator.h"
#include "dbagent/options.h"
#include "log/log.h"
#include "metricagent/prefix.h"
#include "qx_pgsql_metrics/e2e_peers.h"
#include "qx_pgsql_metrics/statements/dimension.h"
#include "qx_pgsql_metrics/statements/query_metrics.h"
#include "qx_pgsql_metrics/statements/sources.h"
#include "rt/fmt.h"
#include "testbed/child.h"
#include "testbed/fake_https.h"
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

void Must(const rt::Result<pq::ExecResult>& r) {
  if (!r.ok()) {
    std::fprintf(stderr, "bench statement: %s\n", r.error().message().c_str());
    std::abort();
  }
}

// A server that can track 25,000 statements, with `settings` added.
std::unique_ptr<testbed::PgCluster> StartServer(
    std::vector<std::pair<std::string, std::string>> settings) {
  testbed::PgOptions opts;
  opts.settings = {{"pg_stat_statements.max", "25000"}, {"shared_buffers", "'64MB'"}};
  opts.settings.insert(opts.settings.end(), settings.begin(), settings.end());
  std::string error;
  std::unique_ptr<testbed::PgCluster> pg = testbed::PgCluster::Start(opts, &error);
  if (!pg) {
    std::fprintf(stderr, "cluster: %s\n", error.c_str());
    std::abort();
  }
  return pg;
}

dbcontrol::DB Connect(const testbed::PgCluster& pg) {
  pq::Config c;
  c.params = {{"host", pg.host()},      {"port", std::to_string(pg.port())},
              {"user", pg.superuser()}, {"password", pg.password()},
              {"dbname", "postgres"},   {"sslmode", "disable"}};
  dbcontrol::SetConcurrency(1);
  return std::move(dbcontrol::DB::Open(c)).value();
}

// Makes the server track 20,000 statements: statement i has i % 100 + 1
// columns and an IN list of i / 100 + 1 constants.
void MakeStatements(dbcontrol::DB& db) {
  Must(db.Exec(
      "CREATE FUNCTION qx_bench_run(part int, parts int) RETURNS void LANGUAGE plpgsql AS $$ "
      "BEGIN FOR i IN 0..19999 LOOP CONTINUE WHEN i % parts <> part; "
      "EXECUTE 'SELECT ' || repeat('1, ', i % 100) || '1 WHERE 1 IN (' || "
      "repeat('1, ', i / 100) || '1)'; END LOOP; END $$"));
  Must(db.Exec("SELECT qx_bench_run(0, 1)"));
}

// Runs the tenth `part` (0-9) of the statements again.
void RunPart(dbcontrol::DB& db, int part) {
  Must(db.Exec(rt::Sprintf("SELECT qx_bench_run(%d, 10)", part)));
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
    pg = StartServer({});
    admin = Connect(*pg);
    MakeStatements(admin);
    auto db = std::make_shared<dbcontrol::DB>(Connect(*pg));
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
  // Ends the collector; the server stops after it.
  ~Bed() {
    ticks.Close();
    task.join();
  }
  void RunATenth() { RunPart(admin, tenth++ % 10); }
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

// The bed shared by the benchmarks, made on first use and ended by main.
std::unique_ptr<Bed>& SharedBed() {
  static std::unique_ptr<Bed> bed;
  return bed;
}

Bed& TheBed() {
  if (!SharedBed()) SharedBed() = std::make_unique<Bed>();
  return *SharedBed();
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
void ReadRows(benchmark::State& st, bool copy, bool scan = true) {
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
      if (scan && r->ScanInto(targets)) std::abort();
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
void BM_ExecAlone(benchmark::State& st) { ReadRows(st, false, false); }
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
BENCHMARK(BM_ExecAlone)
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
  by_query.SetTotals(totalPrefixFuncFactory("", nullptr));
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

// The agent's own processor time (user and system) and resident set.
double AgentCpuMs(pid_t pid) {
  std::string stat = testutil::ReadFile(rt::Sprintf("/proc/%d/stat", pid));
  const size_t close = stat.rfind(')');  // the command name may hold blanks
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::strtod(field.c_str(), nullptr);
    if (i == 15) stime = std::strtod(field.c_str(), nullptr);
  }
  return (utime + stime) * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double AgentRssKb(pid_t pid) {
  std::istringstream in(testutil::ReadFile(rt::Sprintf("/proc/%d/status", pid)));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::strtod(line.c_str() + 6, nullptr);
  }
  return -1;
}

// What the agent's sessions did in a stretch of the server log (default
// prefix "%m [%p] ", log_statement = all, log_duration, log_temp_files = 0).
struct agentStatements {
  int reads = 0;       // per-tick reads of pg_stat_statements
  int texts = 0;       // statements that read statement texts
  int temp_files = 0;  // temporary files of the agent's sessions
  int overlaps = 0;    // agent statements on pg_stat_statements that overlapped
};

agentStatements ReadServerLog(const std::string& text, const std::string& comment) {
  struct line {
    int64_t ms = 0;
    int pid = 0;
    std::string_view message;
  };
  // "2026-12-19 11:50:01.123 UTC [1234] LOG:  ..."
  auto parse = [](std::string_view l, line* out) {
    if (l.size() < 30 || l[13] != ':' || l[19] != '.') return false;
    auto num = [&](size_t at, size_t n) { return std::atoi(std::string(l.substr(at, n)).c_str()); };
    out->ms = ((num(11, 2) * 60 + num(14, 2)) * 60 + num(17, 2)) * 1000LL + num(20, 3);
    const size_t open = l.find('[');
    const size_t close = l.find("] ", open);
    if (open == std::string_view::npos || close == std::string_view::npos) return false;
    out->pid = num(open + 1, close - open - 1);
    out->message = l.substr(close + 2);
    return true;
  };
  agentStatements out;
  std::set<int> agent_pids;
  std::map<int, std::string_view> last;  // pid: its last agent statement
  std::map<int, int64_t> open;  // pid: start of its running statement on pg_stat_statements
  std::vector<std::pair<int64_t, int64_t>> spans;
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view l = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    line ln;
    if (!parse(l, &ln)) continue;
    // "statement: SQL" (simple protocol) or "execute <name>: SQL".
    if (ln.message.starts_with("LOG:  statement: ") || ln.message.starts_with("LOG:  execute ")) {
      std::string_view sql = ln.message.substr(ln.message.find(": ", 5) + 2);
      // Only the agent reads texts; its text look-ups go without the comment.
      const bool texts = sql.find("pg_stat_statements(true)") != std::string_view::npos ||
                         sql.find("get_stat_quer") != std::string_view::npos ||
                         sql.find("SELECT query FROM") != std::string_view::npos;
      if (!texts && !sql.starts_with(comment)) continue;
      agent_pids.insert(ln.pid);
      last[ln.pid] = sql;
      if (sql.find("pg_stat_statements") == std::string_view::npos) continue;
      open[ln.pid] = ln.ms;
      if (sql.find("pg_stat_statements(false)") != std::string_view::npos) ++out.reads;
      if (texts) ++out.texts;
    } else if (ln.message.starts_with("LOG:  duration: ")) {
      auto it = open.find(ln.pid);
      if (it == open.end()) continue;
      spans.emplace_back(it->second, ln.ms);
      open.erase(it);
    } else if (ln.message.starts_with("LOG:  temporary file: ")) {
      if (agent_pids.count(ln.pid) == 0) continue;
      ++out.temp_files;
      const std::string_view sql = last[ln.pid];
      std::fprintf(stderr, "temporary file of an agent session: %.*s\n  after: %.*s\n",
                   static_cast<int>(ln.message.size()), ln.message.data(),
                   static_cast<int>(std::min<size_t>(sql.size(), 400)), sql.data());
    }
  }
  std::sort(spans.begin(), spans.end());
  int64_t busy_until = -1;
  for (const auto& [start, stop] : spans) {
    if (start < busy_until) ++out.overlaps;
    busy_until = std::max(busy_until, stop);
  }
  return out;
}

// The agent as users run it (statement metrics on, a pg_monitor role,
// --max-query-slots=30000) against a server tracking 20,000 statements, a
// tenth of them run again every second by another session. After a
// warm-up in which every statement is tracked and named, 90 seconds:
// "agent_cpu_ms_per_s" (goal under 25; the statement cycle's share is
// BM_CycleWithTheRead), "rss_growth_kb" (under 4 MB), and from the server's
// statement log: per-tick "reads_per_s" (one), statements that read texts,
// temporary files of the agent's sessions and agent statements on
// pg_stat_statements that ran at the same time (none of each).
void BM_AgentUnderLoad(benchmark::State& st) {
  log::SetLevel(3);
  std::unique_ptr<testbed::PgCluster> pg =
      StartServer({{"log_statement", "'all'"}, {"log_duration", "on"}, {"log_temp_files", "0"}});
  dbcontrol::DB admin = Connect(*pg);
  MakeStatements(admin);
  Must(admin.Exec("CREATE ROLE qx_load LOGIN PASSWORD 'load'; GRANT pg_monitor TO qx_load"));
  testbed::FakeHttps backend(testbed::FakeHttps::Options{.tls = false});
  testutil::AnswerAsEmptyAccount(backend);
  auto aggr = aggregator::fake::FakeAggregator::ListenUdp("127.0.0.1:0");
  if (!aggr.ok()) {
    st.SkipWithError("no aggregator");
    return;
  }
  testbed::TempDir dir;
  const std::string creds = dir.path() + "/creds.json";
  std::ofstream(creds) << rt::Sprintf(
      R"({"user":"qx_load","pass":"load","host":"127.0.0.1","port":"%d","db":"postgres"})",
      pg->port());
  testbed::Process agent = testbed::Process::Start(
      testutil::AgentArgs(QX_PGSQL_METRICS_BIN, backend, pg->port(), **aggr, dir.path(),
                          {"--credentials-file=" + creds, "--aggr-bin-proto=false",
                           "--enable-stat-stmts", "--max-query-slots=30000"}),
      dir.path() + "/agent.log");

  std::atomic<bool> stop{false};
  std::thread load([&] {
    dbcontrol::DB db = Connect(*pg);
    for (int part = 0; !stop; part = (part + 1) % 10) {
      const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      RunPart(db, part);
      std::this_thread::sleep_until(next);
    }
  });
  auto tracked = [&] {
    double last = 0;
    constexpr std::string_view kGauge = "17 agents.qx_pgsql_metrics.queries.tracked_count ";
    for (const auto& p : (*aggr)->Packets()) {
      for (size_t at = p.bytes.find(kGauge); at != std::string::npos;
           at = p.bytes.find(kGauge, at + 1)) {
        last = std::strtod(p.bytes.c_str() + at + kGauge.size(), nullptr);
      }
    }
    return last;
  };
  const bool warm = testbed::WaitUntil([&] { return tracked() >= 20000; }, std::chrono::minutes(3),
                                       std::chrono::milliseconds(500));
  // Every key named, and the agent's once-a-minute statements run twice.
  std::this_thread::sleep_for(std::chrono::seconds(130));
  for (auto _ : st) {
    if (!warm || !agent.running()) {
      st.SkipWithError("the agent did not track the statements; see its log");
      break;
    }
    const size_t log_from = testutil::ReadFile(pg->log_path()).size();
    const double cpu = AgentCpuMs(agent.pid()), rss = AgentRssKb(agent.pid());
    std::this_thread::sleep_for(std::chrono::seconds(90));
    st.counters["agent_cpu_ms_per_s"] = (AgentCpuMs(agent.pid()) - cpu) / 90;
    st.counters["rss_growth_kb"] = AgentRssKb(agent.pid()) - rss;
    const std::string server_log = testutil::ReadFile(pg->log_path()).substr(log_from);
    if (const char* keep = std::getenv("QX_BENCH_SERVER_LOG")) std::ofstream(keep) << server_log;
    const agentStatements seen = ReadServerLog(server_log, metricagent::MakeSQLCommentPrefix('='));
    st.counters["reads_per_s"] = seen.reads / 90.0;
    st.counters["text_statements"] = seen.texts;
    st.counters["agent_temp_files"] = seen.temp_files;
    st.counters["overlapping_reads"] = seen.overlaps;
    st.counters["goal_cpu_ms_per_s"] = 25;
    st.counters["goal_rss_kb"] = 4096;
  }
  stop = true;
  load.join();
  agent.Stop();
}
BENCHMARK(BM_AgentUnderLoad)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace qx::statements

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Stops the shared server rather than leaving it running after the process.
  qx::statements::SharedBed().reset();
  return 0;
}
