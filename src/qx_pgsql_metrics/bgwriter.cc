/*
 * Sends samples of pg_stat_bgwriter, at most one per tick. The view's columns are looked up once,
 * before the first tick; each tick then collects the values, sends the sample and reports the task
 * as OK. The task ends when sampling is disabled, the lookup fails or Recv yields no more ticks.
 */
#include "qx_pgsql_metrics/bgwriter.h"

#include <array>

#include "checkin/checkin.h"
#include "common/errlogger.h"
#include "dbagent/options.h"
#include "log/log.h"
#include "qx_pgsql_metrics/stat_columns.h"

namespace qx::main {

namespace {

constexpr std::string_view kTask = "getBgwriter";
constexpr std::string_view kAction = "Check pg_stat_bgwriter";

// The checkpoint times stay in milliseconds, as the server gives them.
constexpr std::array<StatColumn, 10> kColumns{{
    {"checkpoints_timed"},
    {"checkpoints_req"},
    {"checkpoint_write_time"},
    {"checkpoint_sync_time"},
    {"buffers_checkpoint"},
    {"buffers_clean"},
    {"maxwritten_clean"},
    {"buffers_backend"},
    {"buffers_backend_fsync"},
    {"buffers_alloc"},
}};

}  // namespace

void getBgwriter(const rt::Chan<telemetry::Sample>& metrics,
                 const rt::Chan<api_client::Event>& events, const rt::Chan<polytick::Time>& ticks,
                 dbcontrol::DB& db, int64_t enabled) {
  if (enabled <= 0) {
    log::Println("pg_stat_bgwriter sampling is disabled");
    return;
  }
  const StatView view{"pg_stat_bgwriter", kAction, false, kColumns};
  auto q = DiscoverStatColumns(db, view);
  if (!q) return;
  common::ErrLogger errs("getBgwriter: ", rt::Duration(0), true);
  const uint64_t host = dbagent::GlobalOptions().host_id;

  while (auto tick = ticks.Recv()) {
    const ts::Ts t = ts::FromTime(*tick);
    log::Debugln("getBgwriter tick", t);
    // Fresh for each tick, as the sample is moved into the channel below.
    std::vector<double> values;
    telemetry::Sample s;
    // A tick that yields no sample also skips the OK check-in, and the loop waits for the next
    // one.
    if (!CollectStatTick(*q, view, db, false, kTask, host, t, events, errs, &values, &s)) continue;
    metrics.Send(std::move(s));
    checkin::Update(kTask, checkin::kOK, "");
  }
}

}  // namespace qx::main
