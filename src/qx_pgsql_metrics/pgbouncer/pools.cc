/*
 * Polls the PgBouncer console for its pools and turns each tick into one sample of totals over all
 * rows. The column layout is checked once before the loop, and a layout that cannot be read ends
 * the collector with an error state. On a tick, the rows are added into a fresh PoolSums, which
 * builds the sample, while the sum of active server connections also goes out as a concurrency
 * observation. The client limit comes from the console's options, reloaded now and then and kept
 * between ticks.
 */
#include <array>
#include <charconv>
#include <span>

#include "common/errlogger.h"
#include "dbagent/options.h"
#include "log/log.h"
#include "qx_pgsql_metrics/pgbouncer/console.h"
#include "qx_pgsql_metrics/pgbouncer/pgbouncer.h"

namespace qx::main {

namespace {

constexpr std::string_view kShowPools = "SHOW POOLS";
constexpr std::array<std::string_view, 12> kPools12 = {
    "database", "user",      "cl_active", "cl_waiting", "sv_active",  "sv_idle",
    "sv_used",  "sv_tested", "sv_login",  "maxwait",    "maxwait_us", "pool_mode"};
constexpr std::array<std::string_view, 11> kPools11 = {
    "database", "user",      "cl_active", "cl_waiting", "sv_active", "sv_idle",
    "sv_used",  "sv_tested", "sv_login",  "maxwait",    "pool_mode"};
// Later consoles insert columns of their own among these; they are read by
// name.
constexpr std::span<const std::string_view> kPoolsNeeded = std::span(kPools12).first(10);
constexpr uint64_t kLoadOptsEvery = 61;  // ticks

// The layout's column count when the collector can read it; else logs why.
std::optional<int> AcceptedPools(dbcontrol::DB& db) {
  // The exact layouts are tried from the longer to the shorter, and the match by name comes last.
  // If all fail, the warning carries the error of the 12-column comparison.
  auto columns = QueryColumns(db, kShowPools);
  if (!columns.ok()) {
    log::Warnln(columns.error());
    return std::nullopt;
  }
  auto n = CheckColumns(kShowPools, *columns, kPools12);
  if (n.ok()) return *n;
  if (auto n11 = CheckColumns(kShowPools, *columns, kPools11); n11.ok()) return *n11;
  if (HasColumns(*columns, kPoolsNeeded)) return static_cast<int>(columns->size());
  log::Warnln(n.error());
  return std::nullopt;
}

// max_client_conn as an unsigned decimal; nothing for 0 or no number.
std::optional<double> MaxClients(const std::map<std::string, std::string>& opts) {
  auto it = opts.find("max_client_conn");
  if (it == opts.end()) return std::nullopt;
  const std::string& s = it->second;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v == 0) return std::nullopt;
  return static_cast<double>(v);
}

// Totals of one tick over all pools. A new object is needed for each tick, since Add only
// accumulates.
struct PoolSums {
  double cl_active = 0, cl_waiting = 0, sv_active = 0, sv_idle = 0, sv_used = 0, sv_tested = 0,
         sv_login = 0, maxwait_us = 0;
  int rows = 0;

  rt::Error Add(const ConsoleRow& row) {
    double v[9];
    static constexpr std::string_view kNames[9] = {"cl_active", "cl_waiting", "sv_active",
                                                   "sv_idle",   "sv_used",    "sv_tested",
                                                   "sv_login",  "maxwait",    "maxwait_us"};
    // All nine numbers are read before a sum changes, so a row that fails leaves the totals as
    // they were.
    for (int i = 0; i < 9; ++i) {
      auto n = row.Number(kNames[i]);
      if (!n.ok()) return n.error();
      v[i] = *n;
    }
    cl_active += v[0], cl_waiting += v[1], sv_active += v[2], sv_idle += v[3], sv_used += v[4],
        sv_tested += v[5], sv_login += v[6];
    // The wait is the longest of any pool, not a sum. The seconds and the microsecond remainder
    // are joined first: maxwait 2 with maxwait_us 500000 gives 2500000.
    maxwait_us = std::max(maxwait_us, v[7] * 1e6 + v[8]);
    ++rows;
    return {};
  }

  telemetry::Sample ToSample(ts::Ts t, double max_clients) const {
    telemetry::Sample s = telemetry::NewSample();
    s.Host = dbagent::GlobalOptions().host_id;
    s.Timestamp = t;
    auto add = [&](std::string_view name, double v) {
      s.Add("pgsql.pgbouncer.totals.pools." + std::string(name), v, telemetry::kGauge);
    };
    const double clients = cl_active + cl_waiting;
    add("cl_active.count", cl_active);
    add("cl_waiting.count", cl_waiting);
    add("cl.count", clients);
    // Zero means the limit is not known, and the points that depend on it are left out.
    if (max_clients > 0) {
      add("cl_max.count", max_clients);
      // At or over the limit the ratio is held at 100 and no unused count is sent. Below it, 30
      // clients of 120 give 25 percent and 90 unused; with no clients the ratio is omitted but the
      // unused count is still sent.
      if (clients >= max_clients) {
        add("cl_ratio.pct", 100);
      } else {
        if (clients > 0) add("cl_ratio.pct", clients / max_clients * 100);
        add("cl_unused.count", max_clients - clients);
      }
    }
    add("sv_active.count", sv_active);
    add("sv_idle.count", sv_idle);
    add("sv_used.count", sv_used);
    add("sv_tested.count", sv_tested);
    add("sv_login.count", sv_login);
    add("maxwait.time_us", maxwait_us);
    add("rows.count", rows);
    return s;
  }
};

}  // namespace

void getPgBouncerPoolStats(const rt::Chan<telemetry::Sample>& metrics,
                           const rt::Chan<polytick::Time>& ticks, dbcontrol::DB& bouncer,
                           const rt::Chan<faultObservation>& conc, checkin::State& state) {
  std::optional<int> columns = AcceptedPools(bouncer);
  if (!columns) {
    state.Error("");
    return;
  }
  if (*columns < 10) {
    state.Error("");
    log::Warnln(kShowPools, "expected at least 10 columns, but got", *columns);
    return;
  }
  common::ErrLogger errs("showPools:", rt::Duration(0), true);
  // Lives outside the loop so that a reload without a usable number keeps the last known limit.
  double max_clients = 0;
  uint64_t count = 0;
  while (auto tick = ticks.Recv()) {
    const ts::Ts t = ts::FromTime(*tick);
    // The counter is tested before it grows, so options load on the first tick and then on every
    // 61st after it.
    if (count++ % kLoadOptsEvery == 0) {
      loadPgBouncerOpts(bouncer);
      if (auto m = MaxClients(PgBouncerOpts())) max_clients = *m;
    }
    PoolSums sums;
    bool ok = true;
    // An answer without rows counts as a failure too: the tick sends neither a sample nor an
    // observation, and the loop waits for the next one.
    if (!ReadConsoleRows(
            bouncer, kShowPools, errs, [&](const ConsoleRow& row) { return sums.Add(row); }, &ok) ||
        sums.rows == 0) {
      state.Error("");
      continue;
    }
    telemetry::Sample s = sums.ToSample(t, max_clients);
    // The offer stands left of && so that it is made even when reading the rows has already
    // cleared ok.
    ok = OfferObservation(conc, faultObservation{sums.sv_active, t}, "conc") && ok;
    state.CondOk(ok);
    metrics.Send(std::move(s));
  }
}

}  // namespace qx::main
