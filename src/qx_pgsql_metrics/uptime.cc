/*
 * Reads the server's uptime on each tick and compares it with the last one kept, so that a lower
 * reading shows a restart. The first positive reading only sets the baseline. A failed read leaves
 * the baseline alone, so a restart during an outage is still noticed at the first good read if the
 * new uptime is lower.
 */
#include "qx_pgsql_metrics/uptime.h"

#include "action/action.h"
#include "checkin/checkin.h"
#include "common/errlogger.h"
#include "core/uuid/uuid.h"
#include "dbagent/options.h"
#include "dbcontrol/pq/error.h"
#include "log/log.h"
#include "metricagent/prefix.h"
#include "qx_pgsql_metrics/query_err.h"
#include "rt/fmt.h"

namespace qx::main {

namespace {

constexpr std::string_view kTask = "getUptime";

// The database layer classifies connection failures by what happened, not
// by the wording of the client library's messages.
bool IsUnreachable(const rt::Error& err) {
  const pq::ErrorInfo* info = pq::Info(err);
  // Errors that carry no pq::ErrorInfo, and the other kinds of failure, raise no connection event.
  return info != nullptr &&
         (info->kind == pq::ErrorKind::kRefused || info->kind == pq::ErrorKind::kHostNotFound);
}

api_client::Event NewEvent(std::string_view type, ts::Ts t, std::string message) {
  api_client::Event e;
  e.Type = type;
  e.Level = "warn";
  e.Start = t;
  e.UUID = uuid::Rand();
  e.Host = dbagent::GlobalOptions().host_id;
  e.Message = std::move(message);
  return e;
}

}  // namespace

void getUptime(const rt::Chan<api_client::Event>& events, const rt::Chan<polytick::Time>& ticks,
               dbcontrol::DB& db) {
  const std::string statement =
      metricagent::SQLCommentPrefix() +
      "SELECT cast(extract(epoch from (now() - pg_postmaster_start_time())) as int)";
  common::ErrLogger errs("getUptime: ", rt::Duration(0), true);
  uint32_t kept = 0;
  while (auto tick = ticks.Recv()) {
    const ts::Ts t = ts::FromTime(*tick);
    log::Debugln("getUptime tick", t);
    uint32_t uptime = 0;
    rt::Error err;
    {
      // The inner block ends the timed action with the query, so a wait in events.Send below is
      // not counted as fetch time.
      auto timer = action::Start("Fetch uptime", std::chrono::seconds(4), rt::Duration(0));
      err = db.QueryRow(statement).Scan(uptime);
      timer->Done();
    }
    if (err) {
      if (IsUnreachable(err) && !events.IsNil()) {
        events.Send(NewEvent(kConnectionErrorEventType, t, err.message()));
      }
      checkin::Update(kTask, checkin::kError, "");
      handleQueryErr(err, events);
      errs.Update(err);
      continue;
    }
    // Zero means no baseline. A restart caught at uptime 0 stores 0 again, so the next positive
    // reading becomes a new baseline without a second event.
    if (kept == 0) {
      if (uptime > 0) {
        log::Println("Starting uptime:", uptime);
        checkin::Update(kTask, checkin::kOK, "");
        kept = uptime;
      } else {
        log::Println("Invalid uptime");
        checkin::Update(kTask, checkin::kError, "");
      }
      continue;
    }
    // With 500 kept, a reading of 12 gives "uptime 500 -> 12"; an equal reading is no restart.
    if (uptime < kept) {
      api_client::Event e =
          NewEvent(kRestartEventType, t, rt::Sprintf("uptime %d -> %d", kept, uptime));
      e.Metric = "pgsql.status.uptime";
      const bool sent = !events.IsNil() && events.TrySend(std::move(e));
      if (!sent) log::Println("unable to send event to events channel");
      checkin::Update(kTask, sent ? checkin::kOK : checkin::kError, "");
    } else {
      checkin::Update(kTask, checkin::kOK, "");
    }
    // Moves on even when the event was not queued, so one restart is offered once.
    kept = uptime;
  }
}

}  // namespace qx::main
