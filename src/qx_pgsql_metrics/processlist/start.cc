/*
 * Decides whether processlist sampling can run and, if so, hands the collector to a restartable
 * background task. Two early exits, for a disabled option and for missing privileges, close
 * conc_obs themselves; otherwise the task closes it once the collector returns. Env carries the
 * channels, database and limits, while Memory lives outside the task body so that a restart finds
 * it again.
 */
#include "qx_pgsql_metrics/processlist/start.h"

#include <memory>

#include "dbagent/options.h"
#include "log/log.h"
#include "metricagent/robust.h"
#include "qx_pgsql_metrics/processlist/processlist.h"
#include "qx_pgsql_metrics/role_capabilities.h"
#include "qx_pgsql_metrics/setup.h"

namespace qx::main {

void StartProcesslist(TaskContext& ctx, const EntryOptions& eo, bool helper_funcs_available) {
  const bool can_read = !roleCapabilities(eo.pg_role).cantAccessPgStatActivity;
  // Tested before the privileges, so a disabled collector raises no privileges event.
  if (eo.get_pg_stat_activity <= 0) {
    ctx.conc_obs.Close();
    log::Println("pg_stat_activity sampling is disabled");
    return;
  }
  if (!can_read && !helper_funcs_available) {
    ctx.conc_obs.Close();
    const std::string message(kProcesslistPrivilegesMessage);
    log::Warnln(message);
    if (ctx.feats.processlist) {
      ctx.feats.processlist->SetStateExtra(features::ServiceState::kSetupRequired,
                                           features::ServiceStateSeverity::kDefault, message);
    }
    // Comes last because Send may wait for room; the log line and the feature state are out by
    // then.
    ctx.ch.events.Send(LacksPrivilegesEvent(message));
    return;
  }

  processlist::Env env;
  env.metrics = ctx.ch.metrics;
  env.events = ctx.ch.events;
  env.digests = ctx.digests ? ctx.digests->Get() : nullptr;
  env.conc = ctx.conc_obs;
  env.db = ctx.db.get();
  env.host = dbagent::GlobalOptions().host_id;
  env.long_running_threshold = eo.long_running_event_threshold;
  env.vacuum_events = ProcessEntrySettings().vacuum_thresholds;
  ProcesslistOptions opts;
  // False here implies that the helper functions exist, or the check above would have returned.
  opts.can_read_activity = can_read;
  opts.lock_detector = eo.enable_plist_lock_detector.String();
  // Kept across restarts of the task, as the collector's memory of the
  // sessions it saw.
  auto memory = std::make_shared<processlist::Memory>();
  // env.db is a raw pointer; the captured copy of ctx.db keeps the database alive for as long as
  // the task may use it.
  metricagent::GoRobust(
      std::string(processlist::kTask),
      [env, opts, memory, db = ctx.db, ticker = ctx.db_ticker, feature = ctx.feats.processlist] {
        auto state = checkin::Start(processlist::kTask);
        if (feature) feature->MirrorCheckin(state);
        checkin::ExitGuard exit(state);
        polytick::Subscriber sub = ticker.Subscribe(state->Name());
        getPgStatActivity(env, sub.C(), opts, *memory, *state);
        // Guards against a second Close when the channel was closed before this point.
        if (!env.conc.Closed()) env.conc.Close();
        sub.Unsubscribe();
      });
}

}  // namespace qx::main
