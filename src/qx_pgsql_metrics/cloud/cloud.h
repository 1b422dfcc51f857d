// The entry's cloud tasks: CloudWatch and enhanced monitoring of the
// watched RDS host (off-host), and the cloud tag synchronisation (RDS tags
// off-host, EC2 tags on-host), and the reader of the RDS instance's log
// files for the slow-log path.
#ifndef QX_MAIN_CLOUD_CLOUD_H_
#define QX_MAIN_CLOUD_CLOUD_H_

#include "qx_pgsql_metrics/options.h"
#include "qx_pgsql_metrics/tasks.h"

namespace qx::main {

// Off-host, unless enable-cloudwatch is "false".
void StartCloudWatch(const TaskContext& ctx, const EntryOptions& eo);
// With enable-cloud-tags; a tags-sync-mode other than "merge" or "mirror"
// ends the process.
void StartCloudTags(const TaskContext& ctx, const EntryOptions& eo);
// slow-log-source "aws": the reader of the RDS host's newest log file
// feeding the slow-log path. Without an RDS instance or region the process
// ends. When the reader gives up, the agent stops (exit 0) once the
// slow-log path has taken every line.
void StartRDSSlowLog(const TaskContext& ctx, const EntryOptions& eo,
                     const SlowLogServices& services);

}  // namespace qx::main

#endif  // QX_MAIN_CLOUD_CLOUD_H_
