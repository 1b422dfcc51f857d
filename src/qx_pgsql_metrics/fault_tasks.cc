// The entry's fault-detection tasks: the fault tracker and the server
// stall task ("detectFaults").
#include <string>

#include "afd/tracker/tracker.h"
#include "checkin/checkin.h"
#include "metricagent/options.h"
#include "metricagent/robust.h"
#include "qx_pgsql_metrics/connect_db.h"
#include "qx_pgsql_metrics/entry.h"
#include "qx_pgsql_metrics/fault.h"
#include "qx_pgsql_metrics/tasks.h"

namespace qx::main {

void StartFaultTracker(const TaskContext& ctx, const metricagent::Options& mo) {
  afd::tracker::Tracker t;
  t.NotifyDir = mo.log_dir;
  t.Interlude = mo.fault_interlude;
  t.FaultFileName = std::string(kProgramName) + "-%s.fault";
  t.Host = ctx.host;
  t.AgentName = kProgramName;
  checkin::Update("faultTracker.Start", checkin::kStarted, "");
  t.Start(ctx.ticker.Subscribe("faultTracker1"), ctx.ticker.Subscribe("faultTracker2"),
          ctx.faults_to_send, ctx.faults_received);
}

void StartDetectFaults(const TaskContext& ctx, const EntryOptions& eo) {
  // Through a PgBouncer without a handle to the server behind it, the
  // throughput is PgBouncer's request count, which includes the requests
  // still in progress.
  const bool subtract = ctx.bouncer_db && !ctx.db;
  const std::string metric = subtract ? "host.totals.queries.tput" : "pgsql.status.questions";
  metricagent::GoRobust(
      "detectFaults", [ticker = ctx.ticker, metrics = ctx.ch.metrics, events = ctx.ch.events,
                       to_send = ctx.faults_to_send, tput = ctx.tput_obs, conc = ctx.conc_obs,
                       subtract, metric, host = ctx.host, pileup = !eo.disable_pileup_detector] {
        auto state = checkin::Start("detectFaults");
        checkin::ExitGuard exit(state);
        // Registered for the missed-tick report; the task runs on its
        // observations, not on ticks.
        polytick::Subscriber sub = ticker.DrySubscribe(state->Name());
        detectFaults(metrics, events, to_send, tput, conc, subtract, metric, host, pileup);
        sub.Unsubscribe();
      });
}

}  // namespace qx::main
