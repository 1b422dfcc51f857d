/*
 * Discovers the statements once, then runs the tick statement for each time received from `ticks`
 * and hands the open rows to a single Collector that lives as long as the loop. StatementRows
 * adapts the database rows to the interface the collector reads. A failed query sets the check-in
 * to Error, is reported and logged, and skips that tick without ending the loop.
 */
#include "qx_pgsql_metrics/processlist/processlist.h"

#include <optional>

#include "action/action.h"
#include "common/errlogger.h"
#include "log/log.h"
#include "qx_pgsql_metrics/processlist/discovery.h"
#include "qx_pgsql_metrics/query_err.h"

namespace qx::main {

namespace {

using processlist::Collector;

class StatementRows : public processlist::SessionRows {
 public:
  explicit StatementRows(dbcontrol::Rows& rows) : rows_(rows) {}
  bool Next() override { return rows_.Next(); }
  rt::Error ScanInto(std::span<const pq::Dest> targets) override { return rows_.ScanInto(targets); }
  // A failed close wins; otherwise Err() tells whether Next() stopped because of an error or at
  // the last row.
  rt::Error Close() override {
    if (rt::Error err = rows_.Close()) return err;
    return rows_.Err();
  }

 private:
  dbcontrol::Rows& rows_;
};

}  // namespace

void getPgStatActivity(const processlist::Env& env, const rt::Chan<polytick::Time>& ticks,
                       const ProcesslistOptions& opts, processlist::Memory& memory,
                       checkin::State& state) {
  dbcontrol::DB& db = *env.db;
  std::optional<processlist::Plan> plan =
      opts.can_read_activity ? processlist::DiscoverDirect(db, opts.lock_detector, state)
                             : processlist::DiscoverHelper(db, opts.lock_detector, state);
  if (!plan) return;
  if (env.digests) {
    api_client::Query q;
    q.Id = processlist::AutovacuumQueryID();
    q.Digest = "autovacuum";
    env.digests->QueueQueryDigest(std::move(q));
  }
  common::ErrLogger errs("getPgStatActivity: ", rt::Duration(0), true);
  Collector c(env, memory, plan->columns, plan->locks);
  while (auto tick = ticks.Recv()) {
    std::optional<rt::Result<dbcontrol::Rows>> rows;
    {
      auto timer =
          action::Start("Query pg_stat_activity", std::chrono::seconds(4), rt::Duration(0));
      rows.emplace(db.Query(plan->statement));
      // Called before the result is checked, so a failed query ends the timer too.
      timer->Done();
    }
    if (!rows->ok()) {
      state.Error("");
      handleQueryErr(rows->error(), env.events);
      errs.Update(rows->error());
      continue;
    }
    // Keeps a reference into `rows`, which must outlive the Tick() call.
    StatementRows r(rows->value());
    c.Tick(*tick, r, state);
  }
}

}  // namespace qx::main
