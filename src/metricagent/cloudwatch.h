// CloudWatch metrics of the watched RDS instance or cluster (off-host).
//
// MonitorCloudWatch finds the RDS host from the credentials, checks once
// that CloudWatch answers (credentials, a non-empty metric list) and reads
// the instance or cluster attributes, which it sends as the variables
// "awsRdsInstanceType" and "awsRdsEnhancedMonitoring". It then starts
// GetCloudWatchMetrics under the panic-tolerant runner: every minute, at
// an offset that depends on the host, the newest one-minute statistics of
// each listed metric become gauges (aws.<namespace>.<metric>.count, .sum,
// .min, .max) in a pool that is sent with every tick, together with the
// enhanced-monitoring gauges (cw_enhanced_metrics.h) when the instance has
// an enhanced-monitoring log stream. The feature "CloudWatch Metrics" is
// Unsupported without an RDS host, Failed when CloudWatch cannot serve,
// TemporaryFailure while it keeps failing and Ok from the first sample.
//
// The metric list is fetched once per host for the life of the process.
#ifndef QX_METRICAGENT_CLOUDWATCH_H_
#define QX_METRICAGENT_CLOUDWATCH_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "aws/cloudwatch.h"
#include "aws/credentials.h"
#include "aws/host/host.h"
#include "aws/rds.h"
#include "core/polytick/polytick.h"
#include "core/telemetry/sample.h"
#include "core/ts/ts.h"
#include "features/features.h"
#include "rt/chan.h"
#include "rt/error.h"
#include "sendstuff/sendstuff.h"

namespace qx::metricagent {

// How the collectors reach AWS; tests replace the parts they answer.
struct CloudWatchDeps {
  std::function<std::shared_ptr<aws::CloudWatchAPI>(const host::AWSHostInfo&)> cloudwatch;
  std::function<std::shared_ptr<aws::RDSAPI>(const host::AWSHostInfo&)> rds;
  std::function<std::shared_ptr<aws::LogsAPI>(const host::AWSHostInfo&)> logs;
  std::function<rt::Error()> credentials;  // whether credentials can be had
  host::CNAMEResolver resolver;
  aws::WallClock now;
};
// The real services, sharing one default credential chain; the region is
// the host's when it has one.
CloudWatchDeps DefaultCloudWatchDeps();

void MonitorCloudWatch(const std::string& enable_cloudwatch, const host::Credentials& creds,
                       polytick::Ticker ticker, uint64_t host_id,
                       rt::Chan<telemetry::Sample> metrics, rt::Chan<sendstuff::Vars> vars,
                       features::FeatureHandle feature, CloudWatchDeps deps = {});

// 0 connected, 1 transient failure, 2 fatal failure; and the reason.
std::pair<int, std::string> cloudWatchReachable(const host::AWSHostInfo& info,
                                                const rt::Chan<sendstuff::Vars>& vars,
                                                const CloudWatchDeps& deps);

void getRdsInstanceAttributes(aws::RDSAPI& rds, const std::string& id,
                              const rt::Chan<sendstuff::Vars>& vars);
void getRdsClusterAttributes(aws::RDSAPI& rds, const std::string& id,
                             const rt::Chan<sendstuff::Vars>& vars);

// The sorted metric list of `info`, from the process-wide cache after the
// first listing that succeeded. A failed page is an error whose text reads
// "unable to read cloudwatch metrics, page N: ..." (no page part for 1).
rt::Result<std::vector<aws::Metric>> fetchCloudWatchMetricsList(aws::CloudWatchAPI& cw,
                                                                const host::AWSHostInfo& info);

// The code under which CloudWatch errors are logged: the AWS error code,
// else the error's own code, else its text up to the first ':'.
std::string getCwPseudoErrCode(const rt::Error& err);
rt::Error getCodedError(const rt::Error& err);

// What the instance attributes found: the monitoring interval and the
// enhanced-monitoring log stream ("" when off or unusable).
int64_t EnhancedMonitoringInterval();
std::string EnhancedMonitoringLogStream();

// Runs until the subscription's ticks end.
void GetCloudWatchMetrics(const rt::Chan<telemetry::Sample>& metrics, const host::AWSHostInfo& info,
                          const polytick::Subscriber& sub, const features::FeatureHandle& feature,
                          uint64_t host_id, const CloudWatchDeps& deps);

// The second of the next collection pass after one at `now`: 20 to 59
// seconds after the next minute boundary, at an offset set by the host.
ts::Ts nextCollection(ts::Ts now, uint64_t host_id);

// Test support: forgets the cached lists and the enhanced-monitoring values.
void ResetCloudWatchStateForTest();

}  // namespace qx::metricagent

#endif  // QX_METRICAGENT_CLOUDWATCH_H_
