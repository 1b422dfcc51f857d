// CloudWatch namespaces and metric names in the agent's metric-name style:
// ("aws", "AWS/RDS", "CPUUtilization") -> "aws.aws_rds.cpu_utilization".
// Each part is split into lower-case words at case changes ("DBLoadCPU" ->
// "db_load_cpu", a plural "IDs" stays one word) and at runs of other bytes;
// no part ends with '_'.
#ifndef QX_AWS_METRIC_NAME_H_
#define QX_AWS_METRIC_NAME_H_

#include <string>
#include <string_view>

namespace qx::aws {

// `prefix` unchanged, then "." and each converted part (the namespace when
// not empty, then the metric name).
std::string CwToQXMetricName(std::string_view prefix, std::string_view ns, std::string_view metric);

}  // namespace qx::aws

#endif  // QX_AWS_METRIC_NAME_H_
