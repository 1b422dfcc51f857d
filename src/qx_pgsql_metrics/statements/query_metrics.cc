/*
 * Turns the running totals of pg_stat_statements into per-second metrics. Setup picks one
 * statement text and builds the identifier providers and three dimensions; if it fails, the
 * function returns before reading a tick. On each tick every row is fed to all three dimensions,
 * which then list their metrics in one shared vector; the providers resolve the names and metrics
 * with equal names are added up. The order is fixed: StartCycle, Aggregate for each row,
 * DeriveMetrics, then Start on every prefix before the first Prefix. A failed read reports an
 * error, sends no sample and leaves the loop running.
 */
#include "qx_pgsql_metrics/statements/query_metrics.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "action/action.h"
#include "dbagent/options.h"
#include "ewma/ewma.h"
#include "log/log.h"
#include "metricagent/prefix.h"
#include "qx_pgsql_metrics/statements/dimension.h"
#include "qx_pgsql_metrics/statements/idprovider.h"
#include "qx_pgsql_metrics/statements/sources.h"
#include "qx_pgsql_metrics/statements/summary.h"
#include "rt/fmt.h"
#include "rt/task.h"

namespace qx::statements {

namespace {

// Nanoseconds, the unit in which the moving average is fed.
constexpr double kSlowReadNs = 850'000'000;
// Room reserved up front, not a limit: the vector still grows past it.
constexpr size_t kPendingRoom = 20000;

// At the default work_mem a read of tens of thousands of rows spills to a
// temporary file every second; a kB per tracked statement holds it.
void RaiseWorkMem(dbcontrol::DB& db) {
  // Optional because current_setting with true gives NULL, not an error, when the setting is
  // unknown.
  std::optional<int64_t> max, work_mem;
  rt::Error err = db.QueryRow(metricagent::SQLCommentPrefix() +
                              "SELECT current_setting('pg_stat_statements.max', true)::bigint, "
                              "(SELECT setting::bigint FROM pg_settings WHERE name = 'work_mem')")
                      .Scan(max, work_mem);
  if (err) {
    log::Debugln("GetQueryMetrics: can't read work_mem and pg_stat_statements.max:", err);
    return;
  }
  // The server's value is only raised, not lowered. pg_settings gives work_mem in kB, so a maximum
  // of 5000 against 4096 sets '5000kB', while 1000 against 4096 changes nothing.
  if (!max || !work_mem || *max <= *work_mem) return;
  if (rt::Error set = db.AddSessionStatement(rt::Sprintf("SET work_mem = '%dkB'", *max))) {
    log::Debugln("GetQueryMetrics: can't raise work_mem:", set);
  }
}

int64_t Micros(rt::Duration d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

}  // namespace

void GetQueryMetrics(const rt::Chan<telemetry::Sample>& metrics,
                     std::shared_ptr<queries::DigestQueue> digests,
                     const rt::Chan<polytick::Time>& ticks, std::shared_ptr<dbcontrol::DB> db,
                     OptimizationType optimization, rt::Duration sleep_time, int64_t max_slots,
                     checkin::State& state) {
  // The per-tick read.
  bool use_pk = false;
  std::string text;
  // This mode has a single form of the statement and no fallback, and it leaves use_pk false for
  // the provider below.
  if (optimization.value == OptimizationType::kBoth) {
    rt::Result<std::string> q = serverQueryFunc(kGroupedStatementsByMD5)(*db);
    if (!q.ok()) {
      log::Warnf("unable to build statements query [%s]: %v", "both", q.error());
      state.Error("");
      return;
    }
    text = *q;
  } else {
    rt::Result<std::string> q = serverQuery(*db, kStatementsByPK);
    // Must follow the form really chosen, since the query provider is told by it which kind of key
    // the rows carry. Only an unsupported version leads to the MD5 form; another error ends the
    // collector.
    use_pk = q.ok();
    if (!q.ok() && q.error().Is(ErrVersionNotSupported())) q = serverQuery(*db, kStatementsByMD5);
    if (!q.ok()) {
      log::Warnf("unable to build statements query [%s]: %v", optimization.String(), q.error());
      state.Error("");
      return;
    }
    text = *q;
  }
  const std::string statement = perTickStatement(text);
  RaiseWorkMem(*db);

  std::vector<specimenHolder> pending;
  pending.reserve(kPendingRoom);
  std::string name;  // of the metric being named, reused

  auto query_ids =
      newQueryIDProvider(db, max_slots, use_pk, [digests](uint64_t id, const std::string& digest) {
        // The digest queue may be null; texts are then still looked up for naming, but nothing is
        // queued.
        if (!digests) return;
        api_client::Query q;
        q.Id = id;
        q.Digest = digest;
        (void)digests->QueueQueryDigest(std::move(q));
      });
  if (!query_ids.ok()) {
    log::Warnln("unable to create id provider:", query_ids.error());
    state.Error("");
    return;
  }
  std::unique_ptr<IDProvider> db_names = newDBIDProvider(db);
  std::unique_ptr<IDProvider> role_names = newRoleIDProvider(db);
  // Closes the providers on every way out from here on. It holds references, so it has to be
  // declared after the providers: destruction runs in reverse, which closes them while they still
  // exist. The dimensions, which keep plain pointers to the providers, are declared later still
  // and are gone by then.
  struct closer {
    std::unique_ptr<IDProvider>& role;
    std::unique_ptr<IDProvider>& dbs;
    std::unique_ptr<queryIDProvider>& queries;
    ~closer() {
      role->Close();
      dbs->Close();
      queries->Close();
    }
  } close_providers{role_names, db_names, *query_ids};

  dimension by_db("Database", db_names.get(), optimization, dbPrefixFuncFactory);
  dimension by_user("User", role_names.get(), optimization, userPrefixFuncFactory);
  dimension by_query("Query", query_ids->get(), optimization, queryPrefixFuncFactory);
  by_query.SetTrackerLimit(max_slots);
  by_query.SetTotals(totalPrefixFuncFactory("", nullptr));

  // Decides the path of each row: "mem" scans straight into numbers, the other two modes scan raw
  // text and can reuse the counters of an unchanged line.
  const bool parsed = optimization.value == OptimizationType::kMem;
  std::string_view key;  // a view of the row, as the counters
  stmtParsedSummary parsed_row;
  stmtRawSummary raw_row;
  stmtRowCache last_rows;  // rows parsed once for every dimension, and kept
  // Targets are matched to columns by position, so the key comes first and the counters follow in
  // the order of QueryParams.
  std::vector<pq::Dest> targets{pq::Dest(key)};
  for (const pq::Dest& d : parsed ? parsed_row.QueryParams() : raw_row.QueryParams()) {
    targets.push_back(d);
  }
  // Zero means that no read has been measured yet; the column check below runs until one succeeds.
  size_t columns = 0;
  std::unique_ptr<ewma::MovingAverage> avg = ewma::NewMovingAverage(40);
  const uint64_t host = dbagent::GlobalOptions().host_id;

  while (auto tick = ticks.Recv()) {
    const ts::Ts now = ts::FromTime(*tick);
    auto timer =
        action::Start("Query pg_stat_statements", std::chrono::seconds(4), rt::Duration(0));
    rt::Result<dbcontrol::Rows> rows = db->QueryCopy(statement, last_rows.TakeSpare());
    const rt::Duration query_time = timer->Done();
    const auto query_end = std::chrono::steady_clock::now();
    if (!rows.ok()) {
      log::Warnln("pg_stat_statements query failed:", rows.error());
      state.Error("");
      continue;
    }
    // Only reads that succeeded enter the average, and this one counts before the threshold is
    // tested.
    avg->Add(static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(query_time).count()));
    if (avg->Value() > kSlowReadNs) {
      log::Warnf("temporarily disabling pg_stat_statements: runtime = %.3fms > %.3fms",
                 avg->Value() / 1e6, kSlowReadNs / 1e6);
      (void)rows->Close();
      state.Error("");
      rt::Sleep(sleep_time);
      // Forgets the slow past. Otherwise the old average would weigh on the next read and could
      // cause another pause even if that read were fast.
      avg->Set(0);
      log::Println("Resuming pg_stat_statements");
      continue;
    }
    if (columns == 0) {
      const size_t count = static_cast<size_t>(rows->ColumnCount());
      if (count == 0) {
        (void)rows->Close();
        log::Warnln("pg_stat_statements get columns failed:", rt::Error::New("no columns"));
        state.Error("");
        continue;
      }
      if (count < targets.size()) {
        log::Printf(
            "GetQueryMetrics: Query returned %d columns instead of expected %d, "
            "truncating to match.",
            count, targets.size());
        // Drops targets from the end, so the leading columns keep their places: with 10 columns
        // and 12 targets the last two are never scanned into. It also makes "whole" below false,
        // which turns line reuse off.
        targets.erase(targets.begin() + static_cast<std::ptrdiff_t>(count), targets.end());
      }
      columns = count;
    }

    by_user.StartCycle(now);
    by_query.StartCycle(now);
    by_db.StartCycle(now);
    last_rows.StartCycle(rows->CopyData());
    // A line is worth keeping only when it fills every target.
    const bool whole = targets.size() == static_cast<size_t>(kRecordTargets) + 1;
    int64_t row_count = 0;
    rt::Error err;
    while (rows->Next()) {
      ++row_count;
      if (parsed) {
        if ((err = rows->ScanInto(targets))) break;
        by_user.Aggregate(parsed_row.userid, parsed_row);
        by_query.Aggregate(key, parsed_row);
        by_db.Aggregate(parsed_row.datid, parsed_row);
        continue;
      }
      const std::string_view line = whole ? rows->CopyLine() : std::string_view();
      // A hit skips the scan, so key and raw_row must be filled by Reuse before the dimensions see
      // them. An empty line can't hit and is scanned and parsed.
      const stmtRowCounters* counters =
          line.empty() ? nullptr : last_rows.Reuse(line, &key, &raw_row);
      const bool again = counters != nullptr;
      if (!again) {
        if ((err = rows->ScanInto(targets))) break;
        counters = &last_rows.Parse(line, key, raw_row);
      }
      by_user.Aggregate(raw_row.userid, raw_row, *counters, again);
      by_query.Aggregate(key, raw_row, *counters, again);
      by_db.Aggregate(raw_row.datid, raw_row, *counters, again);
    }
    // A scan error came first and is kept; the rows' own error is asked for only when every scan
    // went well.
    if (!err) err = rows->Err();
    // Runs after a failed read too, so the rows are closed on either branch before the loop goes
    // on.
    if (parsed || !whole) {
      (void)rows->Close();
    } else {
      last_rows.Keep(rows->TakeCopyData());  // closes the rows
    }
    if (err) {
      log::Warnln("pg_stat_statements fetch/scan failed:", err);
      state.Error("");
      continue;
    }

    pending.clear();
    by_user.DeriveMetrics(pending);
    by_query.DeriveMetrics(pending);
    by_db.DeriveMetrics(pending);
    // One sample is sent whatever this says; it only decides the check-in at the end of the tick.
    const bool ok = by_user.CheckinOk() && by_query.CheckinOk() && by_db.CheckinOk();

    // Every lookup first, so that the providers can answer many in one
    // statement; then the names in list order.
    for (size_t i = 0; i < pending.size(); ++i) {
      // A cache hint for the prefix eight entries ahead; the bound keeps the index inside the
      // vector.
      if (i + 8 < pending.size()) __builtin_prefetch(pending[i + 8].PrefixFn);
      pending[i].PrefixFn->Start();
    }
    auto points = std::make_shared<telemetry::PointMap>();
    points->reserve(pending.size());
    for (const specimenHolder& p : pending) {
      const rt::Result<std::string>& prefix = p.PrefixFn->Prefix();
      // A name that can't be resolved costs only its own metric, not the sample.
      if (!prefix.ok()) {
        log::Debugln(prefix.error());
        continue;
      }
      name.assign(*prefix).append(p.Suffix);
      // Several entries can share a name, such as the verb metrics of different statements. The
      // first sets the value and later ones add to it: 3 and then 4 under one name give 7.
      auto [it, added] = points->try_emplace(name);
      telemetry::Specimen& slot = it->second;
      // Taken from the map's own key, because the buffer "name" is overwritten in the next turn.
      if (added) slot.Name = it->first;
      slot.Value = added ? p.Value : slot.Value + p.Value;
      slot.Type = p.Type;
    }

    telemetry::Sample sample;
    sample.Host = host;
    sample.Timestamp = now;
    sample.Points = std::move(points);
    const int64_t query_us = Micros(query_time);
    // Covers everything since the query call returned: fetching rows, adding up and waiting for
    // names. It is measured before the send, so waiting for a receiver isn't counted.
    const int64_t proc_us = Micros(std::chrono::steady_clock::now() - query_end);
    sample.Add("agents.qx_pgsql_metrics.rds.row_count", static_cast<double>(row_count),
               telemetry::kGauge);
    sample.Add("agents.qx_pgsql_metrics.rds.query_time_us", static_cast<double>(query_us),
               telemetry::kGauge);
    sample.Add("agents.qx_pgsql_metrics.rds.proc_time_us", static_cast<double>(proc_us),
               telemetry::kGauge);
    sample.Add("agents.qx_pgsql_metrics.rds.total_time_us", static_cast<double>(query_us + proc_us),
               telemetry::kGauge);
    sample.Add("agents.qx_pgsql_metrics.queries.tracked_count",
               static_cast<double>(by_query.Tracked()), telemetry::kGauge);
    sample.Add("agents.qx_pgsql_metrics.queries.unaffected_count",
               static_cast<double>(by_query.Unaffected()), telemetry::kGauge);
    metrics.Send(sample);
    state.CondOk(ok);
  }
}

}  // namespace qx::statements
