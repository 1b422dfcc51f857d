#include "qx_pgsql_metrics/bgwriter.h"

#include <array>

#include "action/action.h"
#include "checkin/checkin.h"
#include "common/errlogger.h"
#include "dbagent/options.h"
#include "log/log.h"
#include "qx_pgsql_metrics/query_err.h"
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
  auto q = DiscoverStatColumns(db, {"pg_stat_bgwriter", kAction, false, kColumns});
  if (!q) return;
  common::ErrLogger errs("getBgwriter: ", rt::Duration(0), true);
  const uint64_t host = dbagent::GlobalOptions().host_id;

  while (auto tick = ticks.Recv()) {
    const ts::Ts t = ts::FromTime(*tick);
    log::Debugln("getBgwriter tick", t);
    std::vector<double> values;
    rt::Error err;
    {
      auto timer = action::Start(kAction, std::chrono::seconds(4), rt::Duration(0));
      err = q->Read(db, &values);
      timer->Done();
    }
    if (err) {
      checkin::Update(kTask, checkin::kError, "");
      handleQueryErr(err, events);
      errs.Update(err);
      continue;
    }
    telemetry::Sample s = telemetry::NewSample();
    s.Host = host;
    s.Timestamp = t;
    q->AddPoints(values, &s);
    if (s.GetNumMetrics() == 0) {
      checkin::Update(kTask, checkin::kError, "");
      log::Println("getBgwriter: no metrics");
      continue;
    }
    if (log::Level() >= 6) log::Debug("getBgwriter:", DebugPoints(s));
    metrics.Send(std::move(s));
    checkin::Update(kTask, checkin::kOK, "");
  }
}

}  // namespace qx::main
