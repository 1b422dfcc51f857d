/*
 * Two polling loops ask a PostgreSQL server how big its objects are and turn the answers into
 * samples on a channel. Before its first tick a loop settles its statements and timers. On a read
 * tick it runs them through Read, which hands each row to AddSizes or AddBytes, and these add it
 * up in maps keyed by metric name. The sample builders then rank a map, name its points and stamp
 * them with the tick's time. On the ticks between reads the same maps are sent again under a new
 * time, so the maps, the tick count and the failure count must outlive a cycle.
 */
#include "qx_pgsql_metrics/sizes/sizes.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "action/action.h"
#include "core/telemetry/scrub.h"
#include "core/version/version.h"
#include "dbagent/options.h"
#include "log/log.h"
#include "metricagent/options.h"
#include "metricagent/prefix.h"
#include "metricagent/robust.h"
#include "qx_pgsql_metrics/helper_funcs/dbversion.h"
#include "qx_pgsql_metrics/options.h"
#include "qx_pgsql_metrics/snapshot/snapshot.h"
#include "rt/fmt.h"

namespace qx::main {

namespace {

// One kind of size read: its helper function, the columns the helper must
// answer, and the statement used without it.
struct Kind {
  std::string_view func;
  std::string_view helper;
  int columns;
  std::string_view plain;
};

// The 4 counts the name column plus the three numbers that Read is asked for. The numbers are
// known by position only: makeSizeDataSample takes them as data, index and total, so both
// statements must keep this order.
constexpr Kind kTables{"get_tablesizes()", "select * from quorlax.get_tablesizes()", 4,
                       "select relname, pg_table_size(relid), pg_indexes_size(relid), "
                       "pg_total_relation_size(relid) from pg_statio_user_tables"};
// The sums run over user tables through an inner join, so a schema without user tables gives no
// row and gets no points.
constexpr Kind kSchemas{
    "get_schemasizes()", "select * from quorlax.get_schemasizes()", 4,
    "select pg_namespace.nspname, SUM(pg_table_size(relid)), SUM(pg_indexes_size(relid)), "
    "SUM(pg_total_relation_size(relid)) FROM pg_statio_user_tables JOIN pg_namespace ON "
    "pg_statio_user_tables.schemaname = pg_namespace.nspname GROUP BY pg_namespace.nspname"};
// pg_database_size raises an error for a database the role may not connect to, and one such row
// would fail the whole statement, so the filter matters.
constexpr Kind kDatabases{
    "get_dbsizes()", "select * from quorlax.get_dbsizes()", 2,
    "SELECT datname, pg_database_size(datname) FROM pg_database WHERE datname <> 'rdsadmin'"};
constexpr Kind kIndexes{
    "get_indexsizes()", "select * from quorlax.get_indexsizes()", 2,
    "SELECT indexrelname, pg_relation_size(indexrelid) AS index_size from pg_stat_user_indexes"};
constexpr std::string_view kSizeAborted = "Size Metrics Aborted";
// makeStatDataSample reads these four counters by position, so their order here fixes which metric
// each one feeds.
constexpr std::string_view kTableStats =
    "select relname, vacuum_count, autovacuum_count, analyze_count, autoanalyze_count FROM "
    "pg_stat_user_tables";

// The statement of `kind`, behind the comment prefix; chosen once.
std::string ChooseStatement(dbcontrol::DB& db, const Kind& kind) {
  // Any error selects the plain statement, be it a missing function, a wrong column count or a
  // broken connection, and the caller keeps that choice for as long as it runs.
  if (rt::Error err = checkHelperFuncAvailable(db, kind.helper, kind.columns)) {
    log::Printf("unable to find func %s: %s, switching to query instead", kind.func, err);
    return metricagent::SQLCommentPrefix() + std::string(kind.plain);
  }
  return metricagent::SQLCommentPrefix() + std::string(kind.helper);
}

// A moving-average timer context for one kind of read; an empty `what`
// keeps the timer's own completion message.
action::EWMAContext TimerContext(rt::Duration max, std::string_view type, std::string_view what) {
  action::EWMAContext c = action::NewDefaultEWMAContext();
  c.Opts.MaxExpected = max.count() > 0 ? max : rt::Duration(0);
  c.Opts.EvtTypeDone = std::string(type);
  if (!what.empty()) {
    // The message is built when a timer completes, after this call has returned, so the lambda
    // owns a copy of the text instead of holding the view.
    c.Opts.MsgDone = [what = std::string(what)](rt::Duration d) {
      return rt::Sprintf("Poll time exceeded, lasting %v. Disabling %s metrics", d, what);
    };
  }
  return c;
}

// The callers treat the two bad outcomes differently: kFailed is counted and the statement is
// tried again at the next read tick, while kAborted ends the collector at once.
enum class Outcome { kOk, kFailed, kAborted };

using Values = std::vector<std::optional<int64_t>>;

// One timed read of rows made of a name and `n` nullable numbers, each
// handed to `take`. `label` names the read in the log lines ("table").
Outcome Read(dbcontrol::DB& db, const std::string& sql, const action::EWMAContext& timers,
             std::string_view action_name, std::string_view task, std::string_view label, size_t n,
             const std::function<void(const std::string&, const Values&)>& take) {
  // The timer brackets Query alone, so time spent fetching the rows further down does not count
  // towards the limit.
  auto timer = timers.Start(action_name);
  auto rows = db.Query(sql);
  timer->Done();
  // This comes before the check for a query error, so a query that is both too slow and failed is
  // an abort and not a counted failure. Rows that did arrive are closed unread.
  if (timer->Exceeded()) {
    if (rows.ok()) (void)rows->Close();
    return Outcome::kAborted;
  }
  if (!rows.ok()) {
    log::Warnln(rt::Sprintf("%s %s query failed:", task, label), rows.error());
    return Outcome::kFailed;
  }
  std::string name;
  // The destinations below refer to `name` and to the elements of `values`, so neither may be
  // resized or replaced while rows are read. Each row overwrites the last, and `take` has to copy
  // what it keeps.
  Values values(n);
  std::vector<pq::Dest> dest{pq::Dest(name)};
  for (auto& v : values) dest.emplace_back(v);
  rt::Error err;
  while (rows->Next()) {
    // Rows before a failing one have already reached `take`, so the caller's map can be partly
    // filled when the outcome is kFailed.
    if ((err = rows->ScanInto(dest))) break;
    take(name, values);
  }
  // Next also returns false when the fetch breaks off, so Err tells a failure from the real end.
  // Close runs in every case, and the first error found is the one logged.
  if (!err) err = rows->Err();
  rt::Error closed = rows->Close();
  if (!err) err = closed;
  if (err) {
    log::Warnln(rt::Sprintf("%s %s fetch failed:", task, label), err);
    return Outcome::kFailed;
  }
  return Outcome::kOk;
}

// Adds a row to `m` under its metric-name component, NULLs as 0, unless
// every value is NULL.
void AddSizes(SizeMap* m, const std::string& name, const Values& v) {
  // A row of NULL, 8, NULL is added as 0, 8, 0, while a row of three NULLs does not even create an
  // entry.
  bool any = false;
  for (const auto& x : v) any = any || x.has_value();
  if (!any) return;
  // Several objects can share one key, such as tables called orders in two schemas, so the values
  // are added and not assigned. A new entry has no columns yet and must be sized before the loop
  // indexes it.
  metricagent::SizesInt& e = (*m)[metricagent::ObjectNameToMetricComponent(name)];
  if (e.v.empty()) e.v.assign(v.size(), 0);
  for (size_t i = 0; i < v.size(); ++i) e.v[i] += v[i].value_or(0);
}

// Adds a row of one value to `m`, unless it is NULL.
void AddBytes(ByteMap* m, const std::string& name, const Values& v) {
  // Reads that end here ask for one number per row, so v[0] exists. Names that map to one key add
  // up: template0 and template1 both count under "template?".
  if (!v[0]) return;
  (*m)[metricagent::ObjectNameToMetricComponent(name)] += *v[0];
}

telemetry::Sample NewSample(ts::Ts t) {
  telemetry::Sample s = telemetry::NewSample();
  s.Host = dbagent::GlobalOptions().host_id;
  s.Timestamp = t;
  return s;
}

// An empty map gives a sample without metrics, which is dropped here. That is how a kind that was
// not read stays silent.
void SendIfAny(const rt::Chan<telemetry::Sample>& metrics, telemetry::Sample s) {
  if (s.GetNumMetrics() > 0) metrics.Send(std::move(s));
}

// The mapper is built on first use and lives until the process ends, so the reference stays valid.
// C++ makes that first initialisation thread-safe.
const metricagent::NameMapper& Scrub() {
  static const metricagent::NameMapper m = [](std::string_view s) {
    return telemetry::ScrubMetricNameComponent(s);
  };
  return m;
}

// What one cycle of getSizeMetrics read; later kinds stay empty when an
// earlier read failed.
struct SizeCaches {
  SizeMap tables, stats, schemas;
  ByteMap dbs;

  // Statistics share the table limit and databases share the schema limit; neither has an option
  // of its own.
  void Send(const rt::Chan<telemetry::Sample>& metrics, ts::Ts t, bool with_stats,
            const SizeOptions& o) const {
    SendIfAny(metrics, makeSizeDataSample("tables", tables, t, o.top_table_limit));
    SendIfAny(metrics, makeSizeDataSample("schemas", schemas, t, o.top_schema_limit));
    if (with_stats) SendIfAny(metrics, makeStatDataSample(stats, t, o.top_table_limit));
    SendIfAny(metrics, makeSample("dbs", dbs, t, o.top_schema_limit));
  }
};

}  // namespace

SizeOptions ProcessSizeOptions() {
  const EntryOptions& eo = GlobalOptions();
  const metricagent::Options& mo = metricagent::GlobalOptions();
  SizeOptions o;
  o.interval = eo.get_table_interval;
  o.errors_abort = eo.errors_size_abort;
  o.time_abort = eo.time_size_abort;
  // A limit above what an int holds means every object, not a wrapped one.
  const auto limit = [](int64_t v) {
    // 3000000000 becomes 2147483647 here, where a bare cast would give -1294967296.
    return static_cast<int>(
        std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  };
  o.top_table_limit = limit(mo.top_table_limit);
  o.top_schema_limit = limit(mo.top_schema_limit);
  return o;
}

int64_t SizeReadTicks(rt::Duration interval) {
  // The cast truncates, so 2900 ms gives 2 while 500 ms gives 0 and falls back to 10, as does a
  // negative interval. The result is at least 1, which the modulo in both loops needs.
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(interval).count();
  return s > 0 ? s : 10;
}

rt::Error checkHelperFuncAvailable(dbcontrol::DB& db, std::string_view statement, int columns) {
  // Nullable strings serve as destinations because only the number of columns matters here, not
  // their types or NULLs.
  std::vector<std::optional<std::string>> any(static_cast<size_t>(columns));
  std::vector<pq::Dest> dest(any.begin(), any.end());
  rt::Error err = db.QueryRow(metricagent::SQLCommentPrefix() + std::string(statement) + " LIMIT 1")
                      .ScanInto(dest);
  // A helper may have nothing to report, for instance in a database without user tables, so an
  // empty answer still counts as available.
  if (err && err.Is(pq::ErrNoRows())) return {};
  return err;
}

telemetry::Sample makeSizeDataSample(std::string_view kind, const SizeMap& sizes, ts::Ts t,
                                     int limit) {
  telemetry::Sample s = NewSample(t);
  const std::string prefix = "host." + std::string(kind) + ".";
  // The at() calls throw when an entry has fewer than three values; AddSizes gives each entry as
  // many as the read asked for. A double holds byte counts exactly up to 2^53.
  for (const auto& [name, v] : metricagent::GetArrayTopInt(sizes, Scrub(), limit)) {
    const std::string base = prefix + name;
    s.Add(base + ".data_length", static_cast<double>(v.v.at(0)), telemetry::kGauge);
    s.Add(base + ".index_length", static_cast<double>(v.v.at(1)), telemetry::kGauge);
    s.Add(base + ".total_length", static_cast<double>(v.v.at(2)), telemetry::kGauge);
  }
  return s;
}

// These are running totals kept by the server, so they go out as counters, while the sizes are
// current values and go out as gauges.
telemetry::Sample makeStatDataSample(const SizeMap& stats, ts::Ts t, int limit) {
  telemetry::Sample s = NewSample(t);
  for (const auto& [name, v] : metricagent::GetArrayTopInt(stats, Scrub(), limit)) {
    const std::string base = "host.tables." + name;
    s.Add(base + ".vacuum.count", static_cast<double>(v.v.at(0)), telemetry::kCounter);
    s.Add(base + ".autovacuum.count", static_cast<double>(v.v.at(1)), telemetry::kCounter);
    s.Add(base + ".analyze.count", static_cast<double>(v.v.at(2)), telemetry::kCounter);
    s.Add(base + ".autoanalyze.count", static_cast<double>(v.v.at(3)), telemetry::kCounter);
  }
  return s;
}

telemetry::Sample makeSample(std::string_view kind, const ByteMap& sizes, ts::Ts t, int limit) {
  telemetry::Sample s = NewSample(t);
  const std::string prefix = "host." + std::string(kind) + ".";
  for (const auto& [name, v] : metricagent::GetTopInt(sizes, Scrub(), limit)) {
    s.Add(prefix + name + ".total_length", static_cast<double>(v), telemetry::kGauge);
  }
  return s;
}

void getSizeMetrics(dbcontrol::DB& db, const rt::Chan<telemetry::Sample>& metrics,
                    const rt::Chan<polytick::Time>& ticks, checkin::State& state, bool enabled,
                    const SizeOptions& opts) {
  constexpr std::string_view kTask = "getSizeMetrics";
  const int64_t every = SizeReadTicks(opts.interval);
  const std::string tables_sql = ChooseStatement(db, kTables);
  const std::string schemas_sql = ChooseStatement(db, kSchemas);
  const std::string dbs_sql = ChooseStatement(db, kDatabases);
  const std::string stats_sql = metricagent::SQLCommentPrefix() + std::string(kTableStats);

  bool with_stats = false;
  // The statistics statement needs columns that PostgreSQL has from 9.1 on. If the version is
  // older or cannot be read, the statement is never run, as its errors would count towards
  // errors_abort.
  if (auto v = helper_funcs::GetDBVersion(db); !v.ok()) {
    log::Println("getSizeMetrics getting DB version failed :", v.error());
  } else {
    with_stats = !v->LessThan(version::Must("9.1.0"));
  }
  if (!with_stats) log::Println("getSizeMetrics vacuum specific metrics will not be reported");

  // Each statement has its own context, so the event posted on an abort names the kind of read
  // that was too slow.
  const action::EWMAContext table_timer = TimerContext(opts.time_abort, kSizeAborted, "table size");
  const action::EWMAContext stat_timer =
      TimerContext(opts.time_abort, "Vacuum Metrics Aborted", "table vacuum");
  const action::EWMAContext schema_timer =
      TimerContext(opts.time_abort, kSizeAborted, "schema size");
  const action::EWMAContext db_timer = TimerContext(opts.time_abort, kSizeAborted, "database size");

  SizeCaches cache;
  uint64_t count = 0;
  int64_t failures = 0;
  bool read_last = false;
  while (auto tick = ticks.Recv()) {
    const ts::Ts t = ts::FromTime(*tick);
    // This reports the cycles before this tick, so a failed read shows in the check-in one tick
    // later.
    state.CondOk(!enabled || failures == 0);
    // PostgreSQL can keep serving statistics from a cached snapshot, so it is dropped on the tick
    // after a read, failed or not, and the next read sees current numbers.
    if (read_last) (void)snapshot::ClearPgStatSnapshot(db);
    // The limit is tested before any work, so the collector stops on the tick after the last
    // failure. With errors_abort at 0 it returns on the first tick without reading.
    if (failures >= opts.errors_abort) {
      log::Println("getSizeMetrics too many errors; exiting");
      return;
    }
    // With `every` at 10 the reads fall on the 1st, 11th and 21st tick. The count also moves on
    // when a read fails, so a retry waits a full interval.
    if (count++ % static_cast<uint64_t>(every) != 0) {
      cache.Send(metrics, t, with_stats, opts);
      read_last = false;
      continue;
    }
    // Old values are dropped before reading. After a failed cycle the ticks in between send just
    // what this cycle got before the failure.
    cache = SizeCaches{};
    read_last = true;
    auto sizes_into = [](SizeMap* m) {
      return [m](const std::string& name, const Values& v) { AddSizes(m, name, v); };
    };
    Outcome out = Read(db, tables_sql, table_timer, "Delay reading table size metrics", kTask,
                       "table", 3, sizes_into(&cache.tables));
    // Each further read runs only if the one before it succeeded, so a cycle adds at most one
    // failure.
    if (out == Outcome::kOk && with_stats) {
      out = Read(db, stats_sql, stat_timer, "Delay reading table stat metrics", kTask, "stat table",
                 4, sizes_into(&cache.stats));
    }
    if (out == Outcome::kOk) {
      out = Read(db, schemas_sql, schema_timer, "Delay reading schema size metrics", kTask,
                 "schema", 3, sizes_into(&cache.schemas));
    }
    if (out == Outcome::kOk) {
      out = Read(db, dbs_sql, db_timer, "Delay reading database size metrics", kTask, "database", 1,
                 [&](const std::string& name, const Values& v) { AddBytes(&cache.dbs, name, v); });
    }
    // Nothing of this cycle is sent, not even kinds already read, and the state set here is the
    // last one this collector reports.
    if (out == Outcome::kAborted) {
      state.CondOk(!enabled);
      return;
    }
    if (out == Outcome::kFailed) {
      ++failures;
      continue;
    }
    cache.Send(metrics, t, with_stats, opts);
    // Only failures in a row count, so one good cycle starts the count again.
    failures = 0;
  }
}

void getIndexMetrics(dbcontrol::DB& db, const rt::Chan<telemetry::Sample>& metrics,
                     const rt::Chan<polytick::Time>& ticks, checkin::State& state, bool enabled,
                     const SizeOptions& opts) {
  const int64_t every = SizeReadTicks(opts.interval);
  const std::string sql = ChooseStatement(db, kIndexes);
  const action::EWMAContext timer = TimerContext(opts.time_abort, kSizeAborted, "");
  ByteMap cache;
  uint64_t count = 0;
  int64_t failures = 0;
  while (auto tick = ticks.Recv()) {
    const ts::Ts t = ts::FromTime(*tick);
    state.CondOk(!enabled || failures == 0);
    if (failures >= opts.errors_abort) {
      log::Println("getIndexMetrics too many errors; exiting");
      return;
    }
    // Until a first read succeeds the cache is empty and these ticks send nothing.
    if (count++ % static_cast<uint64_t>(every) != 0) {
      SendIfAny(metrics, makeSample("indexes", cache, t, opts.top_table_limit));
      continue;
    }
    // Rows go into a map of their own that replaces the cache only after a complete read. A
    // failure halfway therefore leaves the last good values in use, unlike in getSizeMetrics,
    // which clears its cache first.
    ByteMap fresh;
    Outcome out =
        Read(db, sql, timer, "Delay reading index size metrics", "getIndexMetrics", "index", 1,
             [&](const std::string& name, const Values& v) { AddBytes(&fresh, name, v); });
    if (out == Outcome::kAborted) {
      state.CondOk(!enabled);
      return;
    }
    if (out == Outcome::kFailed) {
      ++failures;
      continue;
    }
    cache = std::move(fresh);
    failures = 0;
    SendIfAny(metrics, makeSample("indexes", cache, t, opts.top_table_limit));
  }
}

}  // namespace qx::main
