#include "qx_pgsql_metrics/cloud/cloud.h"

#include "aws/tags/tags.h"
#include "log/log.h"
#include "metricagent/cloudwatch.h"
#include "rt/task.h"

namespace qx::main {

void StartCloudWatch(const TaskContext& ctx, const EntryOptions& eo) {
  const std::string enable = eo.enable_cloudwatch.String();
  if (enable == "false" || !ctx.off_host) return;
  metricagent::MonitorCloudWatch(enable, ctx.final_creds, ctx.ticker, ctx.host, ctx.ch.metrics,
                                 ctx.ch.vars, ctx.feats.cloudwatch);
}

void StartCloudTags(const TaskContext& ctx, const EntryOptions& eo) {
  if (!eo.enable_cloud_tags) return;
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

}  // namespace qx::main
