// The CloudWatch operations the agent uses (Query protocol) and CloudWatch
// Logs' GetLogEvents (JSON protocol). Absent reply fields stay absent.
// The abstract APIs are what the collectors hold, so that their tests can
// answer in place of the services.
#ifndef QX_AWS_CLOUDWATCH_H_
#define QX_AWS_CLOUDWATCH_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "aws/client.h"
#include "rt/error.h"

namespace qx::aws {

struct Dimension {
  std::string Name, Value;
  friend bool operator==(const Dimension&, const Dimension&) = default;
};

struct Metric {
  std::string Namespace, MetricName;
  std::vector<Dimension> Dimensions;
  // "[{Name: DBInstanceIdentifier, Value: mydb}]"
  std::string DimensionsString() const;
};

struct ListMetricsInput {
  std::string Namespace;
  std::vector<Dimension> Dimensions;  // filters
  std::string NextToken;
};

struct ListMetricsOutput {
  std::vector<Metric> Metrics;
  std::string NextToken;
};

struct GetMetricStatisticsInput {
  Metric metric;
  std::chrono::system_clock::time_point StartTime, EndTime;
  int64_t Period = 60;
  std::vector<std::string> Statistics;
};

struct Datapoint {
  std::optional<std::chrono::system_clock::time_point> Timestamp;
  std::optional<double> SampleCount, Sum, Minimum, Maximum;
};

class CloudWatchAPI {
 public:
  virtual ~CloudWatchAPI() = default;
  virtual rt::Result<ListMetricsOutput> ListMetrics(const ListMetricsInput& in) = 0;
  virtual rt::Result<std::vector<Datapoint>> GetMetricStatistics(
      const GetMetricStatisticsInput& in) = 0;
};

class CloudWatch : public CloudWatchAPI {
 public:
  explicit CloudWatch(Config config) : client_(std::move(config), kCloudWatch) {}
  rt::Result<ListMetricsOutput> ListMetrics(const ListMetricsInput& in) override;
  rt::Result<std::vector<Datapoint>> GetMetricStatistics(
      const GetMetricStatisticsInput& in) override;

 private:
  Client client_;
};

struct GetLogEventsInput {
  std::string LogGroupName, LogStreamName;
  int64_t StartTime = 0;  // Unix milliseconds
  bool StartFromHead = false;
  int64_t Limit = 1;
};

struct LogEvent {
  std::optional<std::string> Message;
  std::optional<int64_t> Timestamp;  // Unix milliseconds
};

class LogsAPI {
 public:
  virtual ~LogsAPI() = default;
  virtual rt::Result<std::vector<LogEvent>> GetLogEvents(const GetLogEventsInput& in) = 0;
};

class CloudWatchLogs : public LogsAPI {
 public:
  explicit CloudWatchLogs(Config config) : client_(std::move(config), kCloudWatchLogs) {}
  rt::Result<std::vector<LogEvent>> GetLogEvents(const GetLogEventsInput& in) override;

 private:
  Client client_;
};

}  // namespace qx::aws

#endif  // QX_AWS_CLOUDWATCH_H_
