// The slow-log path on a real server's log: a throwaway PostgreSQL 15 runs
// pgbench over TCP with every statement and its duration logged, and the
// same log is read by pgbadger (when installed) for a reference speed.
//
// Goals: the parser (lines through parser::Parse, digests included) at 30
// times pgbadger's lines per second; the families at a million events per
// second with a flush per log second; the quantile stream under 1,000
// entries after 10M random or 200,000 descending values at epsilon 0.001;
// the whole path, from the first line read to the end of the last flush,
// at 10 times pgbadger.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "dbagent/families.h"
#include "perks/quantile/stream.h"
#include "qx_pgsql_metrics/slowlog/local.h"
#include "qx_pgsql_metrics/slowlog/parser/parser.h"
#include "qx_pgsql_metrics/slowlog/slowlog.h"
#include "rt/task.h"
#include "testbed/child.h"
#include "testbed/pg.h"

namespace qx {
namespace {

// The same log in two forms: the path for the benchmark that includes reading the file, and the
// lines in memory for those that leave it out.
struct Corpus {
  std::string path;
  std::vector<std::string> lines;
  double pgbadger_lines_per_s = 0;  // 0: pgbadger is not installed
};

// Makes the log once: pgbench -i, then four clients over TCP.
const Corpus& TheCorpus() {
  // The lambda runs once, on the first call, and later callers share its result. The corpus is
  // never deleted, and the cluster is static so that it outlives the lambda: BM_EndToEnd still
  // opens the log inside its data directory.
  static Corpus* corpus = [] {
    auto* c = new Corpus;
    static testbed::TempDir dir("postgres");
    testbed::PgOptions opts;
    // Rotation by size and by age is switched off, so the whole run lands in one file. The line
    // prefix must stay equal to the one passed to pgbadger below, or pgbadger could not read the
    // lines.
    opts.settings = {
        {"logging_collector", "on"}, {"log_directory", "'log'"},
        {"log_statement", "'all'"},  {"log_duration", "on"},
        {"lc_messages", "'C'"},      {"log_line_prefix", "'%t:%r:%u@%d:[%p]:'"},
        {"log_timezone", "'UTC'"},   {"synchronous_commit", "off"},
        {"log_rotation_size", "0"},  {"log_rotation_age", "0"},
    };
    std::string error;
    static std::unique_ptr<testbed::PgCluster> pg = testbed::PgCluster::Start(opts, &error);
    if (!pg) {
      std::fprintf(stderr, "no PostgreSQL: %s\n", error.c_str());
      std::exit(1);
    }
    ::setenv("PGPASSWORD", pg->password().c_str(), 1);
    const std::string port = std::to_string(pg->port());
    const std::string pgbench = testbed::PgBinDir() + "/pgbench";
    std::string out;
    // The first run creates the tables that the second one needs, and a failure of the first skips
    // the second. The second makes 4 clients times 2000 transactions, 8000 in all.
    if (testbed::RunProgram(
            {pgbench, "-h", "127.0.0.1", "-p", port, "-U", "postgres", "-i", "-q", "postgres"},
            &out) != 0 ||
        testbed::RunProgram({pgbench, "-h", "127.0.0.1", "-p", port, "-U", "postgres", "-c", "4",
                             "-t", "2000", "postgres"},
                            &out) != 0) {
      std::fprintf(stderr, "pgbench failed: %s\n", out.c_str());
      std::exit(1);
    }
    std::string names;
    // Takes the last file name in sort order. The output is then cut at its first newline, so that
    // only the name goes into the path.
    pg->Psql("SELECT f FROM pg_ls_dir('log') AS f ORDER BY f DESC LIMIT 1", &names);
    c->path = pg->data_dir() + "/log/" + names.substr(0, names.find('\n'));
    std::ifstream in(c->path);
    for (std::string l; std::getline(in, l);) c->lines.push_back(l);

    const std::string report = dir.path() + "/pgbadger.txt";
    auto start = std::chrono::steady_clock::now();
    // The time covers the whole pgbadger process, start-up and report writing included. If it
    // fails, the rate stays 0 and ReportRatio leaves the reference out.
    int rc = testbed::RunProgram({"pgbadger", "-f", "stderr", "--prefix", "%t:%r:%u@%d:[%p]:", "-x",
                                  "text", "-o", report, "-q", c->path},
                                 &out);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (rc == 0) c->pgbadger_lines_per_s = static_cast<double>(c->lines.size()) / secs;
    std::fprintf(stderr, "log: %zu lines; pgbadger: %.0f lines/s%s\n", c->lines.size(),
                 c->pgbadger_lines_per_s, rc == 0 ? "" : " (not available)");
    return c;
  }();
  return *corpus;
}

// Sets the two speeds side by side and leaves the division to the reader. kIsRate divides the
// total number of lines by the elapsed time, which is wall time for callers registered with
// UseRealTime.
void ReportRatio(benchmark::State& state, double lines_per_iteration) {
  const Corpus& c = TheCorpus();
  state.counters["lines_per_s"] = benchmark::Counter(
      lines_per_iteration * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  if (c.pgbadger_lines_per_s > 0) {
    state.counters["pgbadger_lines_per_s"] = c.pgbadger_lines_per_s;
  }
}

void BM_Parser(benchmark::State& state) {
  const Corpus& c = TheCorpus();
  size_t events = 0;
  for (auto _ : state) {
    rt::Chan<std::string> lines(10000);
    rt::Chan<parser::EventRef> out = parser::Parse(lines);
    // Feeding needs its own task because this thread has to drain the output meanwhile; the log
    // can be longer than the 10,000 lines the channel holds. Closing lines is what lets the parser
    // finish and the RecvSome loop end.
    rt::Go("feed", [&] {
      for (const auto& l : c.lines) lines.Send(l);
      lines.Close();
    });
    std::vector<parser::EventRef> batch;
    while (out.RecvSome(&batch, 512)) {
      events += batch.size();
      batch.clear();
    }
  }
  benchmark::DoNotOptimize(events);
  ReportRatio(state, static_cast<double>(c.lines.size()));
}
// Real time is used because the work is spread over several tasks, and the CPU time of the
// benchmark's own thread would miss most of it.
BENCHMARK(BM_Parser)->Unit(benchmark::kMillisecond)->UseRealTime();

// Parses the log on the calling thread, without channels. Finish comes after the last line, since
// an event may still be waiting for more lines.
std::vector<parser::EventRef> Events() {
  parser::LineParser p;
  std::vector<parser::EventRef> out;
  for (const auto& l : TheCorpus().lines) p.Line(l, &out);
  p.Finish(&out);
  return out;
}

void BM_Families(benchmark::State& state) {
  // Static, so that the log is parsed once even if the library calls this function several times
  // to settle the iteration count.
  static const std::vector<parser::EventRef> events = Events();
  dbagent::Options o;
  o.host_id = 1;
  for (auto _ : state) {
    dbagent::Families f(&o, {"qx_pgsql_metrics", "pgsql"}, nullptr, 0);
    int64_t last = 0;
    for (const auto& e : events) {
      int64_t s = std::chrono::duration_cast<std::chrono::seconds>(
                      e->CompletionTimestamp().time_since_epoch())
                      .count();
      // Flushes before adding the first event of a different second, under that new second. For
      // events at 100, 100 and 101 the order is flush(100) with nothing added yet, two adds,
      // flush(101), one add. A step back in time also flushes.
      if (s != last) {
        benchmark::DoNotOptimize(f.Flush(static_cast<uint32_t>(s)));
        last = s;
      }
      f.Add(*e);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(events.size()));
}
BENCHMARK(BM_Families)->Unit(benchmark::kMillisecond);

void BM_QuantileRandom(benchmark::State& state) {
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> d(0, 1e9);
  size_t entries = 0;
  for (auto _ : state) {
    quantile::Stream s = quantile::NewTargeted({0.99});
    s.SetEpsilon(0.001);
    // Drawing the random numbers is part of the measured time. The generator lives outside the
    // loop, so a further iteration would go on with new values.
    for (int64_t i = 0; i < state.range(0); ++i) s.Insert(d(rng));
    benchmark::DoNotOptimize(s.Query(0.99));
    entries = s.SummarySize();
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_QuantileRandom)->Arg(10000000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_QuantileDescending(benchmark::State& state) {
  size_t entries = 0;
  for (auto _ : state) {
    quantile::Stream s = quantile::NewTargeted({0.99});
    s.SetEpsilon(0.001);
    // Each value is smaller than all before it, so every insert belongs at the low end while the
    // target is the 0.99 quantile.
    for (int64_t i = state.range(0); i > 0; --i) s.Insert(static_cast<double>(i));
    benchmark::DoNotOptimize(s.Query(0.99));
    entries = s.SummarySize();
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_QuantileDescending)->Arg(200000)->Unit(benchmark::kMillisecond);

// The file read line by line into the path, until the last sample is out.
void BM_EndToEnd(benchmark::State& state) {
  const Corpus& c = TheCorpus();
  for (auto _ : state) {
    rt::Chan<telemetry::Sample> metrics(400);
    rt::Signal drained;
    // Drains the samples so that the path cannot stall on a full metrics channel.
    rt::Go("aggregator", [&] {
      while (metrics.Recv()) {
      }
      drained.Close();
    });
    rt::Chan<std::string> lines(10000);
    rt::Signal done = main::startMonitoringSlowLog(lines, {}, metrics, {}, {});
    std::FILE* f = std::fopen(c.path.c_str(), "rb");
    (void)main::SendFileLines(f, lines, {});
    std::fclose(f);
    lines.Close();
    // The order matters: closing lines ends the input, done tells that the path has finished with
    // metrics, and only then may metrics be closed. Waiting for drained keeps both locals alive
    // until the aggregator task, which holds references to them, has left its loop.
    done.Wait();
    metrics.Close();
    drained.Wait();
  }
  ReportRatio(state, static_cast<double>(c.lines.size()));
}
BENCHMARK(BM_EndToEnd)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qx
