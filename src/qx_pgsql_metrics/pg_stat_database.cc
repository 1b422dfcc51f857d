#include "qx_pgsql_metrics/pg_stat_database.h"

#include <array>

#include "checkin/checkin.h"
#include "common/errlogger.h"
#include "dbagent/options.h"
#include "log/log.h"
#include "qx_pgsql_metrics/snapshot/snapshot.h"
#include "qx_pgsql_metrics/stat_columns.h"

namespace qx::main {

namespace {

constexpr std::string_view kTask = "getPgStatDatabases";
constexpr std::string_view kAction = "Query pg_stat_database";
constexpr char g = telemetry::kGauge;
constexpr char d = telemetry::kCounter;

// Block times come in milliseconds and are sent in microseconds.
constexpr std::array<StatColumn, 16> kColumns{{
    {"numbackends", g},
    {"xact_commit", d},
    {"xact_rollback", d},
    {"blks_read", d},
    {"blks_hit", d},
    {"tup_returned", d},
    {"tup_fetched", d},
    {"tup_inserted", d},
    {"tup_updated", d},
    {"tup_deleted", d},
    {"conflicts", d},
    {"temp_files", d},
    {"temp_bytes", d},
    {"deadlocks", d},
    {"blk_read_time", d, 1000, "_us"},
    {"blk_write_time", d, 1000, "_us"},
}};

double ValueOf(const StatQuery& q, const std::vector<double>& values, std::string_view name) {
  for (size_t i = 0; i < q.present.size(); ++i) {
    if (q.present[i]->name == name) return values[i];
  }
  return 0;
}

}  // namespace

void getPgStatDatabases(const rt::Chan<telemetry::Sample>& metrics,
                        const rt::Chan<api_client::Event>& events,
                        const rt::Chan<polytick::Time>& ticks, dbcontrol::DB& db, int64_t enabled,
                        const rt::Chan<faultObservation>& tput) {
  if (enabled <= 0) {
    log::Println("pg_stat_databases sampling is disabled");
    return;
  }
  const StatView view{"pg_stat_database", kAction, true, kColumns};
  auto q = DiscoverStatColumns(db, view);
  if (!q) return;
  log::Debugln("Using from pg_stat_database:", q->items);
  common::ErrLogger errs("getPgStatDatabases: ", rt::Duration(0), true);
  const uint64_t host = dbagent::GlobalOptions().host_id;

  while (auto tick = ticks.Recv()) {
    const ts::Ts t = ts::FromTime(*tick);
    log::Debugln("getPgStatDatabases tick", t);
    std::vector<double> values;
    telemetry::Sample s;
    // Without snapshot clearing only a transaction of its own gives fresh
    // statistics.
    if (!CollectStatTick(*q, view, db, !snapshot::Supported(), kTask, host, t, events, errs,
                         &values, &s)) {
      continue;
    }
    const double questions =
        ValueOf(*q, values, "xact_commit") + ValueOf(*q, values, "xact_rollback");
    s.Add("pgsql.status.questions", questions, telemetry::kCounter);

    bool observed = tput.IsNil() || tput.TrySend(faultObservation{questions, s.Timestamp});
    if (!observed) {
      checkin::Update(kTask, checkin::kError, "");
      log::Println("unable to send tput to fault detection channel");
    }
    metrics.Send(std::move(s));
    if (observed) checkin::Update(kTask, checkin::kOK, "");
  }
}

}  // namespace qx::main
