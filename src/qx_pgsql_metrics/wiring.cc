// StartCollectors: the entry's steps after the connection loop, in order.
#include <string>

#include "checkin/checkin.h"
#include "core/uuid/uuid.h"
#include "log/log.h"
#include "metricagent/options.h"
#include "metricagent/prefix.h"
#include "metricagent/robust.h"
#include "metricagent/settings.h"
#include "queries/service_client.h"
#include "qx_pgsql_metrics/bgwriter.h"
#include "qx_pgsql_metrics/citus/start.h"
#include "qx_pgsql_metrics/cloud/cloud.h"
#include "qx_pgsql_metrics/connect_db.h"
#include "qx_pgsql_metrics/entry.h"
#include "qx_pgsql_metrics/pg_stat_database.h"
#include "qx_pgsql_metrics/pgbouncer/start.h"
#include "qx_pgsql_metrics/repl/role.h"
#include "qx_pgsql_metrics/repl/start.h"
#include "qx_pgsql_metrics/processlist/start.h"
#include "qx_pgsql_metrics/role_capabilities.h"
#include "qx_pgsql_metrics/serverfacts.h"
#include "qx_pgsql_metrics/setup.h"
#include "qx_pgsql_metrics/showall/capture.h"
#include "qx_pgsql_metrics/sizes/start.h"
#include "qx_pgsql_metrics/slowlog/local.h"
#include "qx_pgsql_metrics/snapshot/snapshot.h"
#include "qx_pgsql_metrics/stat_stmts_startup.h"
#include "qx_pgsql_metrics/statements/start_metrics.h"
#include "qx_pgsql_metrics/statements/start_sampling.h"
#include "qx_pgsql_metrics/task_shapes.h"
#include "qx_pgsql_metrics/tasks.h"
#include "qx_pgsql_metrics/txid.h"
#include "qx_pgsql_metrics/uptime.h"
#include "qx_pgsql_metrics/vacuum.h"
#include "rt/select.h"
#include "rt/task.h"
#include "sendstuff/sendstuff.h"
#include "sys/selfmetrics/api_traffic.h"
#include "sys/selfmetrics/missed_ticks.h"

namespace qx::main {

namespace {

using features::ServiceState;
using features::ServiceStateSeverity;

// The backend's description of this host, when it was made by discovery.
void UpdateHostDescription(const TaskContext& ctx, const std::string& binding) {
  // Every failure in this function is logged at debug level at most and ends only the update; the
  // caller gets no result and goes on starting collectors.
  if (!ctx.backend) return;
  auto& hosts = ctx.backend->client()->Hosts;
  auto listed = hosts.List({{{"id", std::to_string(ctx.host)}}});
  if (listed.error) {
    log::Debugf("can't get host %d from API: %v", ctx.host, listed.error);
    return;
  }
  if (listed.response && listed.response->StatusCode != 200) {
    log::Debugf("can't get host %d from API: %d", ctx.host, listed.response->StatusCode);
    return;
  }
  // The list may come back empty, or with another host first, and only this host's own record may
  // be rewritten.
  if (listed.value.empty() || listed.value[0].ID != ctx.host) return;
  const std::string& desc = listed.value[0].Description;
  // Only generated descriptions are replaced; text a user wrote stays. The new text no longer
  // matches: "PostgreSQL 16.2 on ..." has the version where "PostgreSQL on " is looked for, so a
  // later start leaves it as it is.
  if (desc.find("Discovered:") == std::string::npos && desc.rfind("PostgreSQL on ", 0) != 0) return;
  std::string text;
  // Behind PgBouncer the server handle may be null, so this branch runs no query.
  if (IsPgBouncer()) {
    text = "PgBouncer listening on " + binding;
  } else {
    std::string version;
    if (rt::Error err =
            ctx.db->QueryRow(metricagent::SQLCommentPrefix() + "SELECT version()").Scan(version)) {
      log::Debugln("can't get/update host description:", err);
      return;
    }
    text = version + " listening on " + binding;
  }
  auto sent = hosts.ModifyProperties(ctx.host, nlohmann::ordered_json{{"Description", text}});
  if (sent.error) {
    log::Debugln("can't get/update host description:", sent.error);
  } else if (sent.response && sent.response->StatusCode != 200) {
    log::Debugln("can't update host description: http status code", sent.response->StatusCode);
  } else {
    log::Println("updated host's description with PostgreSQL version information");
  }
}

}  // namespace

// The order matters. The handles are settled first, because a null ctx.db decides the role, the
// EXPLAIN credentials, the ticker and which collectors run. Both ctx and eo are changed on the
// way, and later steps read the changed values. The workers started here capture copies of
// channels, tickers and shared handles, never a reference to ctx or eo, so they do not depend on
// the caller keeping those alive.
void StartCollectors(TaskContext& ctx, EntryOptions& eo) {
  metricagent::Options& mo = metricagent::GlobalOptions();

  // PgBouncer: split the handles.
  if (eo.pgbouncer_force_metrics) {
    if (!IsPgBouncer()) {
      eo.pgbouncer_force_metrics = false;
      log::Println("pgbouncer-force-metrics ignored, PgBouncer not detected");
    } else if (auto it = ctx.final_creds.find("source_db");
               it == ctx.final_creds.end() || it->second.empty() || it->second == "pgbouncer") {
      // The second connection needs a real database name. "pgbouncer" names the admin console
      // itself, so it cannot stand for the server behind it.
      eo.pgbouncer_force_metrics = false;
      log::Warnln("pgbouncer-force-metrics ignored due to db credentials");
    }
  }
  if (IsPgBouncer()) {
    // From here on ctx.bouncer_db is the admin console, and ctx.db is either a second connection
    // to the server or null.
    ctx.bouncer_db = ctx.db;
    ctx.db.reset();
    if (eo.pgbouncer_force_metrics) {
      common::Creds creds = ctx.final_creds;
      // Works on a copy, so ctx.final_creds keeps the console's database. With source_db "shop",
      // the second connection opens "shop".
      creds["db"] = creds["source_db"];
      auto db = getDB(creds, false, true);
      if (db.ok()) {
        ctx.db = std::make_shared<dbcontrol::DB>(*db);
      } else {
        // ctx.db stays null, and the run goes on with PgBouncer's collectors alone.
        eo.pgbouncer_force_metrics = false;
        log::Warnln("pgbouncer-force-metrics ignored, non-PgBouncer connection failed:",
                    db.error());
      }
    }
  }

  // Role and helper functions.
  bool helper_funcs_available = false;
  // Without a server there is no role to look up and no statement statistics to read, so both
  // options are cleared before the steps below consult them.
  if (!ctx.db) {
    eo.pg_role.clear();
    eo.enable_stat_stmts = false;
    for (const auto& f : {ctx.feats.query_metrics, ctx.feats.query_samples}) {
      if (f)
        f->SetStateIfNot(ServiceState::kDisabled, ServiceState::kUnsupported,
                         ServiceStateSeverity::kDefault, "");
    }
  } else {
    // A role set in the options wins; only an empty one is looked up.
    if (eo.pg_role.empty()) eo.pg_role = getStdDbRole(*ctx.db);
    helper_funcs_available = sdHelperFuncsAvailable(*ctx.db, "20160415");
  }
  // What the role may do decides the processlist below.
  log::Debugf("role %q, helper functions %v", eo.pg_role, helper_funcs_available);
  // Has to follow the handle split and the role lookup, since the answer to the EXPLAIN step
  // depends on both.
  StartExplainCredentials(ctx, eo);

  // The database ticker: fed after each clearing of the statistics snapshot
  // when the server can clear it, else the shared ticker itself.
  ctx.db_ticker = ctx.ticker;
  bool separate_db_ticker = false;
  if (ctx.db && snapshot::PgStatClearSnapshotSupported(*ctx.db)) {
    separate_db_ticker = true;
    rt::Chan<polytick::Time> db_ticks(0);
    // The new ticker ticks only when something is sent on db_ticks, so its subscribers see a tick
    // after the clearing step has passed it on.
    ctx.db_ticker = polytick::NewManual(db_ticks);
    polytick::Ticker one_sec_db = ctx.db_ticker;
    std::shared_ptr<dbcontrol::DB> db = ctx.db;
    GoUpdateTask("clearPgStatTx", ctx.ticker,
                 [db, db_ticks, one_sec_db](rt::Chan<polytick::Time> ticks) {
                   snapshot::ClearPgStatSnapshotTicker(ticks, *db, db_ticks);
                   // Runs when the shared ticker's channel has closed or the clearing has given
                   // up. The channel may already be closed by then, hence the test. Closing and
                   // stopping end the database ticker, and with it the collectors subscribed to
                   // it; the last receive holds this task until that ticker has finished.
                   if (!db_ticks.Closed()) db_ticks.Close();
                   one_sec_db.Stop();
                   one_sec_db.FinishCh().Recv();
                 });
  } else if (ctx.db) {
    log::Println("pg_stat_clear_snapshot() unsupported");
  }

  // Self-metrics and variables.
  std::vector<polytick::Ticker> tickers{ctx.ticker};
  // Without a separate ticker ctx.db_ticker is the shared one, which must not be listed twice.
  if (separate_db_ticker) tickers.push_back(ctx.db_ticker);
  metricagent::GoRobust("sys.GetMissedMultiticks",
                        [metrics = ctx.ch.metrics, host = ctx.host, tickers] {
                          // This worker is given the tickers themselves rather than a
                          // subscription, so it runs without the ticker wrappers and records its
                          // own check-ins.
                          checkin::Update("sys.GetMissedMultiticks", checkin::kStarted, "");
                          sys::GetMissedMultiticks(metrics, host, kProgramName, tickers);
                          checkin::Update("sys.GetMissedMultiticks", checkin::kExited, "");
                        });
  GoStateTask("GetApiTraffic", ctx.ticker,
              [metrics = ctx.ch.metrics, host = ctx.host](rt::Chan<polytick::Time> ticks,
                                                          checkin::State& state) {
                sys::GetApiTraffic(metrics, host, kProgramName, ticks, &state);
              });
  // The worker dereferences the backend, so ctx.backend must be set before this point.
  metricagent::GoRobust("SendVarsToAPI", [vars = ctx.ch.vars, backend = ctx.backend,
                                          host = ctx.host, ticker = ctx.ticker] {
    sendstuff::SendVarsToAPI(vars, *backend, host, ticker);
  });

  StartCloudWatch(ctx, eo);
  StartCloudTags(ctx, eo);

  // Comes before enable_stat_stmts is read, both just below and where the statement collectors are
  // started.
  CheckStatStmts(ctx, eo);
  // The check passed (or was not asked for): "Query Metrics" follows the
  // collector's check-in.
  if (eo.enable_stat_stmts && ctx.feats.query_metrics) {
    ctx.feats.query_metrics->MirrorCheckin(ctx.query_metrics_state);
  }

  UpdateHostDescription(ctx, mo.binding);

  // The stall task reads the observation channels that the collectors below write, and it ends
  // only when both are closed.
  StartDetectFaults(ctx, eo);
  if (ctx.bouncer_db) {
    StartPgBouncerCollectors(ctx, ProcessEntrySettings().stat_stmts_requested);
    repl::SendRole(repl::kStandalone, "pgbouncer");
    // The workers below dereference the server handle, so they may start only when there is one.
    // With forced metrics, PgBouncer's collectors and the server's run side by side.
    if (!ctx.db) {
      // PgBouncer only: no server collector runs.
      if (ctx.feats.processlist) {
        ctx.feats.processlist->SetStateIfNot(ServiceState::kDisabled, ServiceState::kUnsupported,
                                             ServiceStateSeverity::kDefault, "");
      }
      return;
    }
  }
  std::shared_ptr<dbcontrol::DB> db = ctx.db;
  GoUpdateTask("getPgStatDatabases", ctx.db_ticker,
               [db, metrics = ctx.ch.metrics, events = ctx.ch.events, tput = ctx.tput_obs,
                enabled = eo.get_pg_stat_database](rt::Chan<polytick::Time> ticks) {
                 getPgStatDatabases(metrics, events, ticks, *db, enabled, tput);
                 // The stall task waits for this channel to close, so it is closed on every normal
                 // return of the collector, unless the collector has done so itself.
                 if (!tput.Closed()) tput.Close();
               });
  GoUpdateTask(
      "getBgwriter", ctx.db_ticker,
      [db, metrics = ctx.ch.metrics, events = ctx.ch.events, enabled = eo.get_pg_stat_bgwriter](
          rt::Chan<polytick::Time> ticks) { getBgwriter(metrics, events, ticks, *db, enabled); });
  GoStateTask(
      "getTxId", ctx.db_ticker,
      [db, metrics = ctx.ch.metrics](rt::Chan<polytick::Time> ticks, checkin::State& state) {
        getTxId(metrics, ticks, *db, state);
      });
  StartSizeCollectors(ctx, eo);

  // The digest queue, fed by the collectors that see query texts.
  {
    // The queue gets the subscription's channel together with a callback to end the subscription,
    // because no task wrapper does that for it. The slot is filled before the processlist,
    // statement and slow-log steps that follow.
    polytick::Subscriber sub = ctx.ticker.Subscribe("DigestQueue");
    ctx.digests->Set(queries::NewDigestQueue(
        500, static_cast<uint32_t>(mo.max_query_slots), static_cast<int>(mo.query_obfuscation),
        std::make_shared<queries::QueriesServiceClient>(ctx.backend->client()->Queries), sub.C(),
        [sub] { sub.Unsubscribe(); },
        [](std::string_view name, std::string_view status) { checkin::Update(name, status, ""); }));
  }
  StartProcesslist(ctx, eo, helper_funcs_available);

  GoUpdateTask("getUptime", ctx.ticker,
               [db, events = ctx.ch.events](rt::Chan<polytick::Time> ticks) {
                 getUptime(events, ticks, *db);
               });
  // Carries one answer to getShowAll: whether to go on watching the settings. The capture starts
  // now, but the answer is known only after the Citus step below. The channel is unbuffered, so
  // the send waits until the capture takes it.
  rt::Chan<bool> detect_var_changes(0);
  GoUpdateTask("getShowAll", ctx.ticker,
               [db, vars = ctx.ch.vars, events = ctx.ch.events, period = eo.show_variables,
                detect_var_changes](rt::Chan<polytick::Time> ticks) {
                 getShowAll(vars, events, ticks, *db, period, detect_var_changes);
               });
  if (!eo.enable_stat_stmts) {
    StatStmtsOff(ProcessEntrySettings().stat_stmts_requested);
  } else {
    StartQueryMetrics(ctx, eo, ctx.query_metrics_state);
    StartActivitySampling(ctx);
  }
  GoStateTask("sendServerInfo", ctx.ticker,
              [info = ctx.server_info](rt::Chan<polytick::Time> ticks, checkin::State& state) {
                sendServerInfo(info, ticks, state);
              });
  // Takes no ticks, so it needs neither a subscription nor a state.
  metricagent::GoRobust("sendExtVersions",
                        [db, vars = ctx.ch.vars] { sendExtVersions(*db, vars); });
  GoStateTask(
      "getVacuumMetrics", ctx.ticker,
      [db, metrics = ctx.ch.metrics](rt::Chan<polytick::Time> ticks, checkin::State& state) {
        getVacuumMetrics(metrics, ticks, *db, state);
      });

  // Replication and Citus workers; the settings capture goes on watching
  // for changes unless this is a Citus coordinator. Without captures
  // nobody takes the answer.
  bool watch_settings = true;
  // Behind PgBouncer neither step runs, even with forced server metrics: the role was already sent
  // as standalone above, and the settings stay watched.
  if (!ctx.bouncer_db) {
    StartReplication(ctx);
    watch_settings = !StartCitusWorkers(ctx);
  }
  // The send would wait forever with no capture to receive it, so the test on the period has to
  // stay.
  if (eo.show_variables > 0) detect_var_changes.Send(watch_settings);
  const std::string slow_log = eo.slow_log_source.String();
  // "disabled" passes silently and an unknown source only logs a warning; the collectors already
  // started keep running either way.
  if (slow_log == "local") {
    StartLocalSlowLog(*db, eo.show_variables, ctx.ch.metrics, ctx.ch.query_samples,
                      SlowLogServicesOf(ctx));
  } else if (slow_log == "aws") {
    StartRDSSlowLog(ctx, eo, SlowLogServicesOf(ctx));
  } else if (slow_log != "disabled") {
    log::Warnln("slow-log reading is not available in this build");
  }
  // Closed only after the answer was handed over, so a later receive on the channel returns at
  // once instead of waiting.
  detect_var_changes.Close();
}

}  // namespace qx::main
