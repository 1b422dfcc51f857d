/*
 * Reads the newest manual and automatic vacuum ages on every 61st tick and sends the held ages on
 * each tick between. Ages stay as read until the next read and do not grow in the meantime. While
 * neither age is known, the ticks send nothing and set the check-in to Warn.
 */
#include "qx_pgsql_metrics/vacuum.h"

#include <optional>

#include "dbagent/options.h"
#include "log/log.h"
#include "metricagent/prefix.h"

namespace qx::main {

namespace {

// Reads fall on the ticks counted 0, 61, 122 and so on.
constexpr uint64_t kReadEvery = 61;  // ticks

// Ages in microseconds, each unset until a positive one has been read; an unset age adds no point
// to the sample.
struct VacuumAges {
  std::optional<double> vacuum_us, autovacuum_us;

  bool empty() const { return !vacuum_us && !autovacuum_us; }
  // A fresh sample each time: one already sent belongs to its receiver.
  telemetry::Sample ToSample(uint64_t host, ts::Ts t) const {
    telemetry::Sample s = telemetry::NewSample();
    s.Host = host;
    s.Timestamp = t;
    if (vacuum_us) s.Add("pgsql.vacuum.time_since_last_vacuum", *vacuum_us, telemetry::kGauge);
    if (autovacuum_us) {
      s.Add("pgsql.vacuum.time_since_last_autovacuum", *autovacuum_us, telemetry::kGauge);
    }
    return s;
  }
};

// A missing or non-positive age keeps the last one known.
void Keep(const std::optional<double>& seconds, std::optional<double>* us) {
  // The query gives seconds: 2.5 becomes 2500000. It gives NULL when no table was ever vacuumed
  // that way.
  if (seconds && *seconds > 0) *us = *seconds * 1e6;
}

}  // namespace

void getVacuumMetrics(const rt::Chan<telemetry::Sample>& metrics,
                      const rt::Chan<polytick::Time>& ticks, dbcontrol::DB& db,
                      checkin::State& state) {
  const std::string statement =
      metricagent::SQLCommentPrefix() +
      "SELECT EXTRACT (EPOCH FROM now() - max(last_vacuum))::DOUBLE PRECISION, EXTRACT (EPOCH "
      "FROM now() - max(last_autovacuum))::DOUBLE PRECISION FROM pg_stat_user_tables";
  const uint64_t host = dbagent::GlobalOptions().host_id;
  VacuumAges ages;
  uint64_t count = 0;
  while (auto tick = ticks.Recv()) {
    const ts::Ts t = ts::FromTime(*tick);
    const bool read = count++ % kReadEvery == 0;
    if (read) {
      std::optional<double> vacuum, autovacuum;
      if (rt::Error err = db.QueryRow(statement).Scan(vacuum, autovacuum)) {
        // The count was already raised above, so 1 means the first read.
        if (count == 1) {
          log::Println("aborting vacuum metrics due to query failure:", err);
          return;
        }
        log::Println("vacuum metrics query failed:", err);
        // The next attempt comes 61 ticks later; the ticks between still send the ages held.
        continue;
      }
      Keep(vacuum, &ages.vacuum_us);
      Keep(autovacuum, &ages.autovacuum_us);
    }
    if (ages.empty()) {
      state.Warn("");
      continue;
    }
    metrics.Send(ages.ToSample(host, t));
    if (read) state.Ok();
  }
}

}  // namespace qx::main
