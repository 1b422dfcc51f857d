// The RDS operations the agent uses, over the Query protocol. Fields the
// reply leaves out stay absent (std::nullopt), so callers can tell a
// missing value from an empty one. `RDSAPI` is what the collectors hold,
// so that their tests can answer in place of the service.
#ifndef QX_AWS_RDS_H_
#define QX_AWS_RDS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "aws/client.h"
#include "common/prettyprint.h"
#include "rt/error.h"

namespace qx::aws {

struct DBInstance {
  std::optional<std::string> DBInstanceIdentifier, DBInstanceClass, Engine, EngineVersion,
      EnhancedMonitoringResourceArn, DBInstanceStatus;
  std::optional<int64_t> MonitoringInterval;
  common::Pretty Pretty() const;
};

struct DBCluster {
  std::optional<std::string> DBClusterIdentifier, Engine, EngineVersion, Status;
  std::optional<bool> MultiAZ;
  common::Pretty Pretty() const;
};

struct ResourceTag {
  std::string Key, Value;
};

struct DescribeDBLogFilesInput {
  std::string DBInstanceIdentifier;
  std::string FilenameContains;
  std::optional<int64_t> FileLastWritten;  // Unix milliseconds
  std::optional<int64_t> MaxRecords;
};

struct DBLogFile {
  std::optional<std::string> LogFileName;
  std::optional<int64_t> LastWritten;  // Unix milliseconds
  std::optional<int64_t> Size;
};

struct DownloadDBLogFilePortionInput {
  std::string DBInstanceIdentifier;
  std::string LogFileName;
  std::optional<std::string> Marker;
  std::optional<int64_t> NumberOfLines;
};

struct DownloadDBLogFilePortionOutput {
  std::optional<std::string> LogFileData;
  std::optional<bool> AdditionalDataPending;
  std::optional<std::string> Marker;
};

class RDSAPI {
 public:
  virtual ~RDSAPI() = default;
  virtual rt::Result<std::vector<DBInstance>> DescribeDBInstances(const std::string& id) = 0;
  virtual rt::Result<std::vector<DBCluster>> DescribeDBClusters(const std::string& id) = 0;
  virtual rt::Result<std::vector<ResourceTag>> ListTagsForResource(const std::string& arn) = 0;
  // The first page of the list.
  virtual rt::Result<std::vector<DBLogFile>> DescribeDBLogFiles(
      const DescribeDBLogFilesInput& in) = 0;
  virtual rt::Result<DownloadDBLogFilePortionOutput> DownloadDBLogFilePortion(
      const DownloadDBLogFilePortionInput& in) = 0;
};

class RDS : public RDSAPI {
 public:
  explicit RDS(Config config) : client_(std::move(config), kRDS) {}

  rt::Result<std::vector<DBInstance>> DescribeDBInstances(const std::string& id) override;
  rt::Result<std::vector<DBCluster>> DescribeDBClusters(const std::string& id) override;
  rt::Result<std::vector<ResourceTag>> ListTagsForResource(const std::string& arn) override;
  rt::Result<std::vector<DBLogFile>> DescribeDBLogFiles(const DescribeDBLogFilesInput& in) override;
  rt::Result<DownloadDBLogFilePortionOutput> DownloadDBLogFilePortion(
      const DownloadDBLogFilePortionInput& in) override;

 private:
  Client client_;
};

}  // namespace qx::aws

#endif  // QX_AWS_RDS_H_
