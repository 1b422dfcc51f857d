// The program watching an RDS instance from outside: CloudWatch gauges,
// the instance's attributes as host variables, cloud tags and the feature
// state, against the loopback fake AWS (every signature checked), the fake
// backend, a UDP aggregator and the test bed's PostgreSQL.
#include <stdlib.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "aws/fake_aws.h"
#include "core/aggregator/fake_aggregator.h"
#include "gtest/gtest.h"
#include "testbed/child.h"
#include "testbed/fake_https.h"
#include "testbed/pg.h"

namespace qx::main {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kWait = 60s;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Now(int minutes_ago) {
  auto t = std::chrono::system_clock::now() - std::chrono::minutes(minutes_ago);
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:00Z", &tm);
  return buf;
}

std::string Point(int minutes_ago, const std::string& count, const std::string& min) {
  std::string p = "<member><Timestamp>" + Now(minutes_ago) + "</Timestamp><SampleCount>" + count +
                  "</SampleCount><Sum>" + count + "0</Sum><Maximum>" + count + "9</Maximum>";
  if (!min.empty()) p += "<Minimum>" + min + "</Minimum>";
  return p + "</member>";
}

std::string Metrics(const std::string& names, const std::string& token) {
  std::string body = "<ListMetricsResponse><ListMetricsResult><Metrics>";
  std::stringstream in(names);
  for (std::string n; in >> n;) {
    body += "<member><Namespace>AWS/RDS</Namespace><MetricName>" + n +
            "</MetricName><Dimensions><member><Name>DBInstanceIdentifier</Name><Value>mydb</Value>"
            "</member></Dimensions></member>";
  }
  body += "</Metrics>";
  if (!token.empty()) body += "<NextToken>" + token + "</NextToken>";
  return body + "</ListMetricsResult></ListMetricsResponse>";
}

json FakeConfig() {
  return {
      {"account", "123456789012"},
      {"replies",
       {{"ListMetrics", {Metrics("FreeableMemory", "page-2"), Metrics("CPUUtilization", "")}},
        {"GetMetricStatistics",
         {"<GetMetricStatisticsResponse><GetMetricStatisticsResult><Datapoints>" +
          Point(2, "1", "1") + Point(0, "3", "") + Point(1, "2", "2") +
          "</Datapoints></GetMetricStatisticsResult></GetMetricStatisticsResponse>"}},
        {"DescribeDBInstances",
         {"<DescribeDBInstancesResponse><DescribeDBInstancesResult><DBInstances><DBInstance>"
          "<DBInstanceIdentifier>mydb</DBInstanceIdentifier><DBInstanceClass>db.t3.micro"
          "</DBInstanceClass><Engine>postgres</Engine><EngineVersion>15.4</EngineVersion>"
          "<MonitoringInterval>60</MonitoringInterval><EnhancedMonitoringResourceArn>"
          "arn:aws:logs:us-east-1:123456789012:log-group:RDSOSMetrics:log-stream:db-ABCDEFGHIJKL"
          "</EnhancedMonitoringResourceArn></DBInstance></DBInstances>"
          "</DescribeDBInstancesResult></DescribeDBInstancesResponse>"}},
        {"ListTagsForResource",
         {"<ListTagsForResourceResponse><ListTagsForResourceResult><TagList>"
          "<Tag><Key>env</Key><Value>prod</Value></Tag><Tag><Key>Name</Key><Value>my db</Value>"
          "</Tag><Tag><Key>team</Key><Value>db-ops</Value></Tag></TagList>"
          "</ListTagsForResourceResult></ListTagsForResourceResponse>"}}}}};
}

class CloudAgentTest : public ::testing::Test {
 protected:
  CloudAgentTest() : backend_(testbed::FakeHttps::Options{.tls = false}) {
    backend_.SetHandler([](const testbed::RecordedRequest& r) {
      if (r.method == "GET" && r.path.ends_with("/config")) return testbed::Respond(200, "{}");
      if (r.method == "GET" && r.path.starts_with("/v2/hosts")) return testbed::Respond(200, "[]");
      return testbed::Respond(200);
    });
    auto aggr = aggregator::fake::FakeAggregator::ListenUdp("127.0.0.1:0");
    EXPECT_TRUE(aggr.ok());
    if (aggr.ok()) aggr_ = std::move(*aggr);
    log_ = dir_.path() + "/agent.log";
  }

  void StartAgent(const json& fake_config, const json& extra_creds,
                  const std::vector<std::string>& extra) {
    fake_ = std::make_unique<aws::FakeAWS>(fake_config);
    ASSERT_TRUE(fake_->ready()) << "the fake AWS endpoint did not start (python3-botocore?)";
    aws::IsolateAWSEnvironment(&env_, fake_->url(), dir_.path());
    env_.Set("AWS_ACCESS_KEY_ID", aws::kTestKeyID);
    env_.Set("AWS_SECRET_ACCESS_KEY", aws::kTestSecret);
    env_.Set("AWS_ENDPOINT_URL", fake_->url());
    const testbed::PgCluster& pg = testbed::PgCluster::Shared();
    json creds = {{"host", "127.0.0.1"},
                  {"port", std::to_string(pg.port())},
                  {"user", pg.superuser()},
                  {"pass", pg.password()},
                  {"db", "postgres"}};
    creds.update(extra_creds);
    std::ofstream(dir_.path() + "/creds.json") << creds.dump();
    std::vector<std::string> args = {QX_PGSQL_METRICS_BIN,
                                     "--host-id=17",
                                     "--api-token=x",
                                     "--fetch-config=false",
                                     "--api-uri=" + backend_.url(),
                                     "--binding=127.0.0.1:" + std::to_string(pg.port()),
                                     "--aggr-uri=" + aggr_->address(),
                                     "--aggr-bin-proto=false",
                                     "--credentials-file=" + dir_.path() + "/creds.json",
                                     "--log-type=stderr",
                                     "--lock-dir=" + dir_.path() + "/lock",
                                     "--run-dir=" + dir_.path() + "/run",
                                     "--log-dir=" + dir_.path()};
    args.insert(args.end(), extra.begin(), extra.end());
    agent_ = testbed::Process::Start(args, log_);
  }

  std::string Log() const { return ReadFile(log_); }
  std::string Received() const {
    std::string all;
    for (const auto& p : aggr_->Packets()) all += p.bytes;
    return all;
  }
  std::vector<json> AWSRequests(const std::string& op) const {
    std::vector<json> out;
    for (const auto& r : fake_->Requests()) {
      if (r.value("operation", "") == op) out.push_back(r);
    }
    return out;
  }
  std::vector<testbed::RecordedRequest> BackendRequests(const std::string& method,
                                                        const std::string& path) const {
    std::vector<testbed::RecordedRequest> out;
    for (const auto& r : backend_.requests()) {
      if (r.method == method && r.path == path) out.push_back(r);
    }
    return out;
  }
  std::string FeatureState(const std::string& name) const {
    std::string state;
    for (const auto& r : BackendRequests("POST", "/v2/hosts/17/agents/qx-pgsql-metrics/features")) {
      json body = json::parse(r.body, nullptr, false);
      if (!body.is_array()) continue;
      for (const auto& f : body) {
        if (f.value("name", "") == name) state = f.value("state", "");
      }
    }
    return state;
  }

  void TearDown() override {
    agent_ = testbed::Process();
    if (std::getenv("QX_E2E_SHOW_LOG")) std::cerr << Log();
    EXPECT_EQ(Log().find(aws::kTestSecret), std::string::npos);
  }

  testbed::FakeHttps backend_;
  std::unique_ptr<aggregator::fake::FakeAggregator> aggr_;
  testbed::TempDir dir_;
  std::string log_;
  aws::ScopedEnv env_;
  std::unique_ptr<aws::FakeAWS> fake_;
  testbed::Process agent_;
};

TEST_F(CloudAgentTest, CloudWatchGaugesVariablesAndTags) {
  StartAgent(FakeConfig(), {{"awsRDSInstanceId", "mydb"}, {"awsRegion", "us-east-1"}},
             {"--enable-stat-stmts", "--enable-cloud-tags", "--cloud-tags-interval=5s"});
  // Gauges of the newest datapoint, on consecutive seconds.
  ASSERT_TRUE(testbed::WaitUntil(
      [&] {
        std::string got = Received();
        size_t n = 0;
        for (size_t at = got.find("17 aws.aws_rds.cpu_utilization.count 3");
             at != std::string::npos;
             at = got.find("17 aws.aws_rds.cpu_utilization.count", at + 1)) {
          ++n;
        }
        return n >= 3;
      },
      kWait, 200ms))
      << Log();
  std::string got = Received();
  EXPECT_NE(got.find("17 aws.aws_rds.cpu_utilization.min 0"), std::string::npos) << got;
  EXPECT_NE(got.find("17 aws.aws_rds.cpu_utilization.max 39"), std::string::npos) << got;
  EXPECT_NE(got.find("17 aws.aws_rds.freeable_memory.sum 30"), std::string::npos) << got;
  EXPECT_TRUE(
      testbed::WaitUntil([&] { return FeatureState("CloudWatch Metrics") == "Ok"; }, kWait, 200ms))
      << FeatureState("CloudWatch Metrics");

  auto lists = AWSRequests("ListMetrics");
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0]["params"]["Namespace"], "AWS/RDS");
  EXPECT_EQ(lists[0]["params"]["Dimensions.member.1.Name"], "DBInstanceIdentifier");
  EXPECT_EQ(lists[0]["params"]["Dimensions.member.1.Value"], "mydb");
  EXPECT_EQ(lists[1]["params"]["NextToken"], "page-2");
  auto stats = AWSRequests("GetMetricStatistics");
  ASSERT_GE(stats.size(), 2u);
  EXPECT_EQ(stats[0]["params"]["Period"], "60");

  // The instance's attributes among the host variables.
  ASSERT_TRUE(testbed::WaitUntil(
      [&] {
        for (const auto& r : BackendRequests("PUT", "/v2/hosts/17/variables")) {
          json v = json::parse(r.body, nullptr, false);
          if (v.is_object() && v.value("awsRdsInstanceType", "") == "db.t3.micro" &&
              v.value("awsRdsEnhancedMonitoring", "") == "ON [60 secs]") {
            return true;
          }
        }
        return false;
      },
      kWait, 200ms))
      << Log();

  // Tags: the account first, then one read per interval; one update.
  ASSERT_TRUE(testbed::WaitUntil([&] { return AWSRequests("ListTagsForResource").size() >= 2; },
                                 kWait, 200ms))
      << Log();
  auto tags = AWSRequests("ListTagsForResource");
  EXPECT_EQ(tags[0]["params"]["ResourceName"], "arn:aws:rds:us-east-1:123456789012:db:mydb");
  auto puts = BackendRequests("PUT", "/v2/hosts/17/tags");
  ASSERT_EQ(puts.size(), 1u);
  json body = json::parse(puts[0].body);
  EXPECT_EQ(body["additions"], json::parse(R"([{"key":"env","value":"prod"},)"
                                           R"({"key":"team","value":"db-ops"}])"));
  EXPECT_EQ(AWSRequests("GetCallerIdentity").size(), 1u);
  EXPECT_NE(Log().find("tag Name=my db skipped"), std::string::npos);
  EXPECT_NE(Log().find("total tag(s) skipped:1"), std::string::npos);

  for (const auto& r : fake_->Requests()) {
    if (r.contains("signature_ok")) {
      EXPECT_TRUE(r["signature_ok"].get<bool>()) << r.dump();
      EXPECT_NE(r["headers"]["authorization"].get<std::string>().find("/us-east-1/"),
                std::string::npos);
    }
  }
}

TEST_F(CloudAgentTest, NoRDSHost) {
  StartAgent(json::object(), json::object(),
             {"--enable-stat-stmts", "--enable-cloudwatch=true", "--enable-cloud-tags"});
  ASSERT_TRUE(testbed::WaitUntil(
      [&] {
        return Log().find("Cloud tags enabled but failed to initialize:") != std::string::npos;
      },
      kWait, 200ms))
      << Log();
  EXPECT_NE(Log().find("[WARN] pid["), std::string::npos);
  EXPECT_NE(Log().find("CloudWatch enabled but failed to initialize: host \"127.0.0.1\" in "
                       "unrecognized domain and creds[awsRDSInstanceId]=\"\": InstanceIdentifier "
                       "is blank"),
            std::string::npos)
      << Log();
  EXPECT_TRUE(testbed::WaitUntil(
      [&] { return FeatureState("CloudWatch Metrics") == "Unsupported"; }, kWait, 200ms));
  EXPECT_TRUE(AWSRequests("ListMetrics").empty());
}

}  // namespace
}  // namespace qx::main
