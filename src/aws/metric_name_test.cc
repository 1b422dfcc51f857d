/*
 * Checks the name conversion against a table of namespaces and metrics with their exact expected
 * results.
 */
#include "aws/metric_name.h"

#include "gtest/gtest.h"

namespace qx::aws {
namespace {

// The rows cover acronyms, plurals, digits, separators and empty arguments. "ReadIOsPS" and
// "IOsPS" differ on purpose: the one-word rule applies only where a '_' is put before the 'I', so
// the bare name is split as "i_os_ps". "//" leaves an empty part, hence the two dots in
// "aws..sum".
TEST(CwToQXMetricNameTest, Table) {
  struct Case {
    const char *prefix, *ns, *metric, *want;
  };
  for (const Case& c : {
           Case{"aws", "AWS/RDS", "CPUUtilization", "aws.aws_rds.cpu_utilization"},
           Case{"aws", "AWS/RDS", "FreeableMemory", "aws.aws_rds.freeable_memory"},
           Case{"aws", "AWS/RDS", "ReadIOPS", "aws.aws_rds.read_iops"},
           Case{"aws", "AWS/RDS", "MaximumUsedTransactionIDs",
                "aws.aws_rds.maximum_used_transaction_ids"},
           Case{"aws", "AWS/RDS", "DBLoadCPU", "aws.aws_rds.db_load_cpu"},
           Case{"aws", "", "readIOsPS", "aws.read_iosps"},
           Case{"aws", "", "ReadIOsPS", "aws.read_iosps"},
           Case{"aws", "", "IOsPS", "aws.i_os_ps"},
           Case{"aws", "", "numVCPUs", "aws.num_vcpus"},
           Case{"aws", "", "Queue2Depth", "aws.queue2depth"},
           Case{"aws", "", "Network Throughput", "aws.network_throughput"},
           Case{"aws", "", "Disk/", "aws.disk"},
           Case{"", "", "CPUUtilization", "cpu_utilization"},
           Case{"aws", "//", "Sum", "aws..sum"},
           Case{"aws.aws_rds_os.diskio", "", "avgQueueLen", "aws.aws_rds_os.diskio.avg_queue_len"},
       }) {
    // The namespace and metric are printed to identify the failing row; the loop then goes on with
    // the others.
    EXPECT_EQ(CwToQXMetricName(c.prefix, c.ns, c.metric), c.want) << c.ns << " " << c.metric;
  }
}

}  // namespace
}  // namespace qx::aws
