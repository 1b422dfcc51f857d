// RDS enhanced monitoring: the newest operating-system document of the
// instance's log stream in the CloudWatch Logs group "RDSOSMetrics",
// polled once per monitoring interval, becomes gauges under
// "aws.aws_rds_os." in the CloudWatch metric pool. Object sections give one
// gauge per numeric member; array sections (disks, interfaces, file
// systems) are summed per member, percentages left out. Negative values,
// texts and nested values give nothing. A document older than 180 seconds
// or from the future is not used. Failures go to an exponentially backing
// off WARN line "CW/GetLogEvents: ...".
#ifndef QX_METRICAGENT_CW_ENHANCED_METRICS_H_
#define QX_METRICAGENT_CW_ENHANCED_METRICS_H_

#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "aws/cloudwatch.h"
#include "aws/credentials.h"
#include "core/polytick/polytick.h"
#include "metricpool/metricpool.h"
#include "rt/chan.h"
#include "rt/task.h"

namespace qx::metricagent {

// The gauges of one document (a JSON object).
std::map<std::string, double> enhancedMetricsFromDocument(const nlohmann::json& doc);

// Polls on every `interval()`-th tick until `ticks` closes, then marks `wg`
// done. The first poll asks for documents from the task's start on.
void getEnhancedMetrics(std::shared_ptr<aws::LogsAPI> logs, const std::string& log_stream,
                        std::function<int64_t()> interval, std::shared_ptr<metricpool::Pool> pool,
                        rt::WaitGroup* wg, rt::Chan<polytick::Time> ticks, aws::WallClock now);

}  // namespace qx::metricagent

#endif  // QX_METRICAGENT_CW_ENHANCED_METRICS_H_
