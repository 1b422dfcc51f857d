/*
 * Wires the agent's cloud work to the shared ticker, the metric channel and the backend. Tag
 * synchronisation runs in a task with its own ticker subscription, while the RDS log reader
 * produces into a line channel that the slow-log path consumes. Settings that rule out the tag or
 * log work end the process during the start.
 */
#include "qx_pgsql_metrics/cloud/cloud.h"

#include "aws/host/host.h"
#include "aws/rds.h"
#include "aws/slowlog/slowlog.h"
#include "aws/tags/tags.h"
#include "core/signals/signals.h"
#include "log/log.h"
#include "metricagent/cloudwatch.h"
#include "rt/task.h"

namespace qx::main {

void StartCloudWatch(const TaskContext& ctx, const EntryOptions& eo) {
  const std::string enable = eo.enable_cloudwatch.String();
  // Any text but "false" goes on to the monitor, which receives the text itself and can still tell
  // the settings apart.
  if (enable == "false" || !ctx.off_host) return;
  metricagent::MonitorCloudWatch(enable, ctx.final_creds, ctx.ticker, ctx.host, ctx.ch.metrics,
                                 ctx.ch.vars, ctx.feats.cloudwatch);
}

void StartCloudTags(const TaskContext& ctx, const EntryOptions& eo) {
  if (!eo.enable_cloud_tags) return;
  // Checked before the backend is, so an illegal mode ends the process even when there is no
  // backend to send tags to.
  if (eo.tags_sync_mode != "merge" && eo.tags_sync_mode != "mirror") {
    log::Fatalln("Cloud tags: illegal value for --tags-sync-mode:", eo.tags_sync_mode);
  }
  if (!ctx.backend) return;
  auto backend = tags::HostsBackend(ctx.backend->client()->Hosts);
  const std::string name = ctx.off_host ? "MonitorRDSTags" : "MonitorEC2Tags";
  polytick::Subscriber sub = ctx.ticker.Subscribe(name);
  // Plain tasks: a panic ends the process.
  rt::Go(name, [sub, backend, off_host = ctx.off_host, host = ctx.host, creds = ctx.final_creds,
                mode = eo.tags_sync_mode, interval = eo.cloud_tags_interval] {
    if (off_host) {
      tags::MonitorRDSTags(host, sub.C(), backend, creds, mode, interval, nullptr);
    } else {
      tags::MonitorEC2Tags(host, sub.C(), backend, mode, interval);
    }
    sub.Unsubscribe();
  });
}

void StartRDSSlowLog(const TaskContext& ctx, const EntryOptions& eo,
                     const SlowLogServices& services) {
  log::Println("Off-Host; Slow-log source:", eo.slow_log_source.String());
  rt::Chan<std::string> lines(10000);
  auto info = host::GetRDSHostInfo(ctx.final_creds);
  if (!info.ok()) {
    log::Warnln("Off-Host; Slow-log: RDS Host not available:", info.error());
    log::Fatalln("Off-Host; Slow-log: DB instance not identified.");
  }
  if (info->Instance.empty()) log::Fatalln("Off-Host; Slow-log: DB instance not identified.");
  if (info->Region.empty()) log::Fatalln("Off-Host; Slow-log: AWS region not specified");
  aws::Config config;
  config.region = info->Region;
  auto rds = std::make_shared<aws::RDS>(std::move(config));
  rt::Chan<bool> reset(1);
  // The consumer is started before the reader, so lines are taken from the moment they arrive.
  rt::Signal consumed =
      startMonitoringSlowLog(lines, reset, ctx.ch.metrics, ctx.ch.query_samples, services);
  // The reader also ends when the agent stops: the slow-log path holds its
  // ticker subscription until the line channel closes, and the shutdown
  // waits for every subscription.
  slowlog::ReaderDeps deps;
  rt::Go("FetchSlowLogFromRDS.stop", [stopping = ctx.ticker.StopCh(), stop = deps.stop] {
    stopping.Recv();
    stop.Close();
  });
  // A plain task: a panic ends the process.
  rt::Go("FetchSlowLogFromRDS", [lines, reset, rds, consumed, deps, info = *info] {
    slowlog::FetchSlowLogFromRDS(lines, reset, *rds, info.Instance, info.Region, 10000, "",
                                 "postgresql", deps);
    // Closing the lines must come before the wait: the slow-log path finishes only once this
    // channel is closed.
    lines.Close();
    // The slow-log path may offer on `reset` until it has taken every line.
    consumed.Wait();
    reset.Close();
    // A closed stop means the agent is already shutting down. Only a reader that gave up by itself
    // goes on to interrupt the process.
    if (deps.stop.Closed()) return;
    log::Println("Slow-log reading error, exiting");
    core::signals::SelfInterrupt();
  });
}

}  // namespace qx::main
