/*
 * Offers RDS operations as typed calls over the Query protocol. Each call builds its parameters,
 * passes them to CallQuery and copies the wanted elements out of the XML into plain structs.
 * Nothing returned refers to the reply document, which is released when the call ends. Errors from
 * CallQuery are passed on unchanged.
 */
#include "aws/rds.h"

#include "aws/query.h"
#include "aws/xml_read.h"

namespace qx::aws {

// The optionals go to ToPretty whole, so absence is left for it to show. Field order is set here
// and does not follow the struct's declaration.
common::Pretty DBInstance::Pretty() const {
  return common::Pretty::Record("rds.DBInstance")
      .Field("DBInstanceClass", common::ToPretty(DBInstanceClass))
      .Field("DBInstanceIdentifier", common::ToPretty(DBInstanceIdentifier))
      .Field("DBInstanceStatus", common::ToPretty(DBInstanceStatus))
      .Field("EnhancedMonitoringResourceArn", common::ToPretty(EnhancedMonitoringResourceArn))
      .Field("Engine", common::ToPretty(Engine))
      .Field("EngineVersion", common::ToPretty(EngineVersion))
      .Field("MonitoringInterval", common::ToPretty(MonitoringInterval));
}

common::Pretty DBCluster::Pretty() const {
  return common::Pretty::Record("rds.DBCluster")
      .Field("DBClusterIdentifier", common::ToPretty(DBClusterIdentifier))
      .Field("Engine", common::ToPretty(Engine))
      .Field("EngineVersion", common::ToPretty(EngineVersion))
      .Field("MultiAZ", common::ToPretty(MultiAZ))
      .Field("Status", common::ToPretty(Status));
}

// The id is sent even when it is empty.
rt::Result<std::vector<DBInstance>> RDS::DescribeDBInstances(const std::string& id) {
  auto reply = CallQuery(client_, "DescribeDBInstances", {{"DBInstanceIdentifier", id}});
  if (!reply.ok()) return reply.error();
  std::vector<DBInstance> out;
  // pugixml gives an empty node for a missing child, and that has no children: a reply without
  // <DBInstances> yields an empty list, not an error.
  for (pugi::xml_node n : reply->result.child("DBInstances").children("DBInstance")) {
    DBInstance d;
    d.DBInstanceIdentifier = XMLText(n, "DBInstanceIdentifier");
    d.DBInstanceClass = XMLText(n, "DBInstanceClass");
    d.DBInstanceStatus = XMLText(n, "DBInstanceStatus");
    d.Engine = XMLText(n, "Engine");
    d.EngineVersion = XMLText(n, "EngineVersion");
    d.EnhancedMonitoringResourceArn = XMLText(n, "EnhancedMonitoringResourceArn");
    d.MonitoringInterval = XMLInt(n, "MonitoringInterval");
    out.push_back(std::move(d));
  }
  return out;
}

// Works like DescribeDBInstances, with <DBCluster> elements under <DBClusters>.
rt::Result<std::vector<DBCluster>> RDS::DescribeDBClusters(const std::string& id) {
  auto reply = CallQuery(client_, "DescribeDBClusters", {{"DBClusterIdentifier", id}});
  if (!reply.ok()) return reply.error();
  std::vector<DBCluster> out;
  for (pugi::xml_node n : reply->result.child("DBClusters").children("DBCluster")) {
    DBCluster d;
    d.DBClusterIdentifier = XMLText(n, "DBClusterIdentifier");
    d.Engine = XMLText(n, "Engine");
    d.EngineVersion = XMLText(n, "EngineVersion");
    d.Status = XMLText(n, "Status");
    d.MultiAZ = XMLBool(n, "MultiAZ");
    out.push_back(std::move(d));
  }
  return out;
}

rt::Result<std::vector<ResourceTag>> RDS::ListTagsForResource(const std::string& arn) {
  auto reply = CallQuery(client_, "ListTagsForResource", {{"ResourceName", arn}});
  if (!reply.ok()) return reply.error();
  std::vector<ResourceTag> out;
  for (pugi::xml_node n : reply->result.child("TagList").children("Tag")) {
    // child_value gives "" for a missing element, so a tag without a <Value> looks the same as one
    // with an empty value, unlike the optional fields elsewhere.
    out.push_back({n.child_value("Key"), n.child_value("Value")});
  }
  return out;
}

rt::Result<std::vector<DBLogFile>> RDS::DescribeDBLogFiles(const DescribeDBLogFilesInput& in) {
  QueryParams p{{"DBInstanceIdentifier", in.DBInstanceIdentifier}};
  // An empty filter is left out, whereas the optionals are tested for presence: a MaxRecords of 0
  // would still be sent.
  if (!in.FilenameContains.empty()) p.emplace_back("FilenameContains", in.FilenameContains);
  if (in.FileLastWritten) p.emplace_back("FileLastWritten", std::to_string(*in.FileLastWritten));
  if (in.MaxRecords) p.emplace_back("MaxRecords", std::to_string(*in.MaxRecords));
  auto reply = CallQuery(client_, "DescribeDBLogFiles", p);
  if (!reply.ok()) return reply.error();
  std::vector<DBLogFile> out;
  // The list element carries the operation's own name, inside <DescribeDBLogFilesResult>, and its
  // items are <DescribeDBLogFilesDetails>.
  for (pugi::xml_node n :
       reply->result.child("DescribeDBLogFiles").children("DescribeDBLogFilesDetails")) {
    // Filled by position. LastWritten and Size have the same type, so swapping them would still
    // compile.
    out.push_back({XMLText(n, "LogFileName"), XMLInt(n, "LastWritten"), XMLInt(n, "Size")});
  }
  return out;
}

rt::Result<DownloadDBLogFilePortionOutput> RDS::DownloadDBLogFilePortion(
    const DownloadDBLogFilePortionInput& in) {
  QueryParams p{{"DBInstanceIdentifier", in.DBInstanceIdentifier}, {"LogFileName", in.LogFileName}};
  // No marker and an empty marker are different requests: only the first leaves the parameter out.
  if (in.Marker) p.emplace_back("Marker", *in.Marker);
  if (in.NumberOfLines) p.emplace_back("NumberOfLines", std::to_string(*in.NumberOfLines));
  auto reply = CallQuery(client_, "DownloadDBLogFilePortion", p);
  if (!reply.ok()) return reply.error();
  DownloadDBLogFilePortionOutput out;
  // These fields sit directly in the result element. Marker has the type of the input's Marker, so
  // a caller can pass it straight into the next request.
  out.LogFileData = XMLText(reply->result, "LogFileData");
  out.AdditionalDataPending = XMLBool(reply->result, "AdditionalDataPending");
  out.Marker = XMLText(reply->result, "Marker");
  return out;
}

}  // namespace qx::aws
