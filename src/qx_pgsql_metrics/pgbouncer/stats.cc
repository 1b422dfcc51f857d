/*
 * Polls the PgBouncer console for its traffic statistics and sends one sample of totals over all
 * databases per tick. The layout is checked once at the start, and the collector ends if it is not
 * accepted. Each tick adds the rows into a fresh StatSums, which builds the sample, and the
 * request total is also offered as a throughput observation.
 */
#include <array>

#include "common/errlogger.h"
#include "dbagent/options.h"
#include "log/log.h"
#include "qx_pgsql_metrics/pgbouncer/console.h"
#include "qx_pgsql_metrics/pgbouncer/pgbouncer.h"

namespace qx::main {

namespace {

constexpr std::string_view kShowStats = "SHOW STATS";
constexpr std::array<std::string_view, 9> kStats9 = {
    "database", "total_requests", "total_received", "total_sent", "total_query_time",
    "avg_req",  "avg_recv",       "avg_sent",       "avg_query"};
constexpr std::array<std::string_view, 15> kStats15 = {
    "database",        "total_xact_count", "total_query_count", "total_received", "total_sent",
    "total_xact_time", "total_query_time", "total_wait_time",   "avg_xact_count", "avg_query_count",
    "avg_recv",        "avg_sent",         "avg_xact_time",     "avg_query_time", "avg_wait_time"};

// True when the layout is exactly one of the two; else logs why.
bool AcceptedStats(dbcontrol::DB& db) {
  auto columns = QueryColumns(db, kShowStats);
  if (!columns.ok()) {
    log::Warnln(columns.error());
    return false;
  }
  // A passing check is not enough by itself: the count it returns must also match, so both are
  // tested for each layout.
  auto first = CheckColumns(kShowStats, *columns, kStats9);
  if (first.ok() && *first == 9) return true;
  auto second = CheckColumns(kShowStats, *columns, kStats15);
  if (second.ok() && *second == 15) return true;
  // The first failed check supplies the message. The last branch is reached when both checks pass
  // but neither count is the expected one.
  if (!first.ok()) {
    log::Warnln(first.error());
  } else if (!second.ok()) {
    log::Warnln(second.error());
  } else {
    log::Warnln(kShowStats, "expected 15 columns, but got", *second);
  }
  return false;
}

// Totals of one tick over all rows. Add reads every number before changing a sum, so a failing row
// adds nothing.
struct StatSums {
  double requests = 0, received = 0, sent = 0, query_time = 0;
  int rows = 0;

  rt::Error Add(const ConsoleRow& row) {
    // Only one of the two request columns exists in either layout.
    static constexpr std::string_view kNames[5] = {
        "total_requests", "total_query_count", "total_received", "total_sent", "total_query_time"};
    double v[5];
    for (int i = 0; i < 5; ++i) {
      auto n = row.Number(kNames[i]);
      if (!n.ok()) return n.error();
      v[i] = *n;
    }
    // Adding both request columns avoids a branch on the layout, and relies on Number giving 0 for
    // the absent one: a row with total_query_count 500 adds 0 + 500.
    requests += v[0] + v[1], received += v[2], sent += v[3], query_time += v[4];
    ++rows;
    return {};
  }

  telemetry::Sample ToSample(ts::Ts t, bool host_totals) const {
    telemetry::Sample s = telemetry::NewSample();
    s.Host = dbagent::GlobalOptions().host_id;
    s.Timestamp = t;
    const std::string p = "pgsql.pgbouncer.totals.stats.";
    // These are the console's running totals, sent as counters without taking a difference between
    // ticks. The row count is a momentary value and so a gauge.
    s.Add(p + "total_requests.tput", requests, telemetry::kCounter);
    s.Add(p + "total_received.bytes", received, telemetry::kCounter);
    s.Add(p + "total_sent.bytes", sent, telemetry::kCounter);
    s.Add(p + "total_query_time.time_us", query_time, telemetry::kCounter);
    s.Add(p + "rows.count", rows, telemetry::kGauge);
    // The same two totals are repeated under the host's names when the caller asks for it.
    if (host_totals) {
      s.Add("host.totals.queries.tput", requests, telemetry::kCounter);
      s.Add("host.totals.queries.time_us", query_time, telemetry::kCounter);
    }
    return s;
  }
};

}  // namespace

void getPgBouncerCommonStats(const rt::Chan<telemetry::Sample>& metrics,
                             const rt::Chan<polytick::Time>& ticks, dbcontrol::DB& bouncer,
                             bool host_totals, const rt::Chan<faultObservation>& tput,
                             checkin::State& state) {
  if (!AcceptedStats(bouncer)) {
    state.Error("");
    return;
  }
  common::ErrLogger errs("showStats:", rt::Duration(0), true);
  while (auto tick = ticks.Recv()) {
    const ts::Ts t = ts::FromTime(*tick);
    StatSums sums;
    bool ok = true;
    // A failed read or an empty answer skips the whole tick. Sending zeros instead would make the
    // counters appear to fall back.
    if (!ReadConsoleRows(
            bouncer, kShowStats, errs, [&](const ConsoleRow& row) { return sums.Add(row); }, &ok) ||
        sums.rows == 0) {
      state.Error("");
      continue;
    }
    telemetry::Sample s = sums.ToSample(t, host_totals);
    // The observation carries the running total of requests, not a rate. The offer comes before &&
    // so that it is made whatever ok already holds.
    ok = OfferObservation(tput, faultObservation{sums.requests, t}, "tput") && ok;
    state.CondOk(ok);
    metrics.Send(std::move(s));
  }
}

}  // namespace qx::main
