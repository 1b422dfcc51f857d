// The program watching an RDS instance from outside: CloudWatch gauges,
// the instance's attributes as host variables, cloud tags and the feature
// state, against the loopback fake AWS (every signature checked), the fake
// backend, a UDP aggregator and the test bed's PostgreSQL.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "aws/fake_aws.h"
#include "aws/xml_read.h"
#include "core/aggregator/fake_aggregator.h"
#include "gtest/gtest.h"
#include "qx_pgsql_metrics/e2e_peers.h"
#include "testbed/child.h"
#include "testbed/fake_https.h"
#include "testbed/pg.h"

namespace qx::main {
namespace {

using testutil::ReadFile;

using namespace std::chrono_literals;
using nlohmann::json;

// The upper bound of a poll, not a fixed sleep: the waits below check every 200 ms and go on as
// soon as their condition holds.
constexpr auto kWait = 60s;

// Rounds down to the whole minute, so Now(1) called at 12:34:50 gives 12:33:00.
std::string Now(int minutes_ago) {
  auto t = std::chrono::system_clock::now() - std::chrono::minutes(minutes_ago);
  return aws::FormatISO8601(std::chrono::floor<std::chrono::minutes>(t));
}

// Sum and maximum are made by appending a digit to the count: "3" gives Sum 30 and Maximum 39, so
// a gauge's value shows which datapoint it came from. An empty `min` leaves the Minimum element
// out altogether.
std::string Point(int minutes_ago, const std::string& count, const std::string& min) {
  std::string p = "<member><Timestamp>" + Now(minutes_ago) + "</Timestamp><SampleCount>" + count +
                  "</SampleCount><Sum>" + count + "0</Sum><Maximum>" + count + "9</Maximum>";
  if (!min.empty()) p += "<Minimum>" + min + "</Minimum>";
  return p + "</member>";
}

// One page of metrics, with `names` split at white space. A non-empty `token` adds NextToken,
// which makes the client ask for a further page.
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

// ListMetrics has two replies, one per page. The datapoints are out of time order on purpose of
// the check: the newest, with count 3, stands in the middle, so taking the first or the last one
// would show 1 or 2 instead.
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

// Runs the real agent binary against fakes of its peers. Args prepares the fake AWS, the
// credentials file and the command line; StartAgent leaves the agent running for tests that poll,
// while RunAgent waits for its exit code. The helpers below read what each peer recorded.
class CloudAgentTest : public ::testing::Test {
 protected:
  CloudAgentTest() : backend_(testbed::FakeHttps::Options{.tls = false}) {
    testutil::AnswerAsEmptyAccount(backend_);
    aggr_ = testutil::UdpAggregator();
    log_ = dir_.path() + "/agent.log";
  }

  // The agent's command line, with the fake AWS running and its
  // credentials file written.
  std::vector<std::string> Args(const json& fake_config, const json& extra_creds,
                                const std::vector<std::string>& extra) {
    // Each call makes a new fake, so the requests recorded during an earlier run of the same test
    // are gone afterwards.
    fake_ = std::make_unique<aws::FakeAWS>(fake_config);
    EXPECT_TRUE(fake_->ready()) << "the fake AWS endpoint did not start (python3-botocore?)";
    aws::UseFakeAWS(&env_, *fake_, dir_.path());
    const testbed::PgCluster& pg = testbed::PgCluster::Shared();
    json creds = {{"host", "127.0.0.1"},
                  {"port", std::to_string(pg.port())},
                  {"user", pg.superuser()},
                  {"pass", pg.password()},
                  {"db", "postgres"}};
    // Adds the test's keys to the connection settings; a key that is already there is overwritten.
    creds.update(extra_creds);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // agent is started.
    std::ofstream(dir_.path() + "/creds.json") << creds.dump();
    std::vector<std::string> args = testutil::AgentArgs(
        QX_PGSQL_METRICS_BIN, backend_, pg.port(), *aggr_, dir_.path(),
        {"--aggr-bin-proto=false", "--credentials-file=" + dir_.path() + "/creds.json"});
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  void StartAgent(const json& fake_config, const json& extra_creds,
                  const std::vector<std::string>& extra) {
    agent_ = testbed::Process::Start(Args(fake_config, extra_creds, extra), log_);
  }
  // Runs the agent to its end (at most a minute); its exit code.
  int RunAgent(const json& fake_config, const json& extra_creds,
               const std::vector<std::string>& extra) {
    // The timeout program returns 124 when it has to end the agent, so a hang cannot pass for the
    // exit codes 0 and 1 that the tests expect.
    std::vector<std::string> args = {"timeout", "60"};
    for (std::string& a : Args(fake_config, extra_creds, extra)) args.push_back(std::move(a));
    std::string out;
    int rc = testbed::RunProgram(args, &out);
    // Appended, so after several runs in one test a search in Log() covers the output of all of
    // them.
    std::ofstream(log_, std::ios::app) << out;
    return rc;
  }

  std::string Log() const { return ReadFile(log_); }
  // Joins the packets in the order in which the aggregator lists them, so that a test can search
  // all the metric lines as one text.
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
  // Later reports overwrite earlier ones, so the result is the last state posted for `name`, or
  // empty when it was never reported.
  std::string FeatureState(const std::string& name) const {
    std::string state;
    for (const auto& r : BackendRequests("POST", "/v2/hosts/17/agents/qx-pgsql-metrics/features")) {
      // With exceptions turned off, a body that does not parse becomes a discarded value; it is
      // not an array and is skipped.
      json body = json::parse(r.body, nullptr, false);
      if (!body.is_array()) continue;
      for (const auto& f : body) {
        if (f.value("name", "") == name) state = f.value("state", "");
      }
    }
    return state;
  }

  // Runs after every test of this fixture, so each of them also checks that the secret key does
  // not appear in the agent's log.
  void TearDown() override {
    agent_ = testbed::Process();
    if (std::getenv("QX_E2E_SHOW_LOG")) std::cerr << Log();
    EXPECT_EQ(Log().find(aws::kTestSecret), std::string::npos);
  }

  // Members are destroyed from the last to the first: the agent's handle goes before the fake
  // endpoints it talks to and before the directory that holds its files.
  testbed::FakeHttps backend_;
  std::unique_ptr<aggregator::fake::FakeAggregator> aggr_;
  testbed::TempDir dir_;
  std::string log_;
  aws::ScopedEnv env_;
  std::unique_ptr<aws::FakeAWS> fake_;
  testbed::Process agent_;
};

// Follows one agent through its CloudWatch gauges, feature state, host variables and tags. The
// polls come before the exact checks because the agent does this work at its own pace.
TEST_F(CloudAgentTest, CloudWatchGaugesVariablesAndTags) {
  StartAgent(FakeConfig(), {{"awsRDSInstanceId", "mydb"}, {"awsRegion", "us-east-1"}},
             {"--enable-stat-stmts", "--enable-cloud-tags", "--cloud-tags-interval=5s"});
  // Gauges of the newest datapoint, on consecutive seconds.
  ASSERT_TRUE(testbed::WaitUntil(
      [&] {
        // The first match must carry the count 3 of the newest datapoint; the search then moves on
        // by one character at a time from each match and counts every later line of the same
        // gauge. Three lines show that the value is sent repeatedly, not just once.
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
  // The newest datapoint has no Minimum and is sent as 0. The maximum 39 and the sum 30 are the
  // count "3" with "9" and "0" appended.
  EXPECT_NE(got.find("17 aws.aws_rds.cpu_utilization.min 0"), std::string::npos) << got;
  EXPECT_NE(got.find("17 aws.aws_rds.cpu_utilization.max 39"), std::string::npos) << got;
  EXPECT_NE(got.find("17 aws.aws_rds.freeable_memory.sum 30"), std::string::npos) << got;
  EXPECT_TRUE(
      testbed::WaitUntil([&] { return FeatureState("CloudWatch Metrics") == "Ok"; }, kWait, 200ms))
      << FeatureState("CloudWatch Metrics");

  auto lists = AWSRequests("ListMetrics");
  // Exactly two requests, one per page: the second carries the token of the first, and the listing
  // is not repeated while the gauges go on.
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0]["params"]["Namespace"], "AWS/RDS");
  EXPECT_EQ(lists[0]["params"]["Dimensions.member.1.Name"], "DBInstanceIdentifier");
  EXPECT_EQ(lists[0]["params"]["Dimensions.member.1.Value"], "mydb");
  EXPECT_EQ(lists[1]["params"]["NextToken"], "page-2");
  auto stats = AWSRequests("GetMetricStatistics");
  // At least one request for each of the two metrics, which came from different pages.
  ASSERT_GE(stats.size(), 2u);
  EXPECT_EQ(stats[0]["params"]["Period"], "60");

  // The instance's attributes among the host variables.
  ASSERT_TRUE(testbed::WaitUntil(
      [&] {
        // Variables may be sent more than once, so any one update that holds both attributes will
        // do. "ON [60 secs]" comes from the MonitoringInterval of 60 in the fake's reply.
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
  // The name is built from the region, the account number and the instance identifier, which is
  // why the account has to be known before the first tag read.
  EXPECT_EQ(tags[0]["params"]["ResourceName"], "arn:aws:rds:us-east-1:123456789012:db:mydb");
  auto puts = BackendRequests("PUT", "/v2/hosts/17/tags");
  // Two or more reads but a single update: tags that have not changed are not sent again.
  ASSERT_EQ(puts.size(), 1u);
  json body = json::parse(puts[0].body);
  // Only two of the three tags are added. The one named Name, with the value "my db", is left out
  // and shows up in the log as skipped.
  EXPECT_EQ(body["additions"], json::parse(R"([{"key":"env","value":"prod"},)"
                                           R"({"key":"team","value":"db-ops"}])"));
  // The account is asked for once and then reused for the later tag reads.
  EXPECT_EQ(AWSRequests("GetCallerIdentity").size(), 1u);
  EXPECT_NE(Log().find("tag Name=my db skipped"), std::string::npos);
  EXPECT_NE(Log().find("total tag(s) skipped:1"), std::string::npos);

  // Only requests that carry a signature verdict are checked. The region between slashes is part
  // of the credential scope in the authorization header, so this also shows that the region from
  // the credentials was used for signing.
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
  // Polled separately, because the feature state reaches the backend on its own schedule and may
  // come after the log line.
  EXPECT_TRUE(testbed::WaitUntil(
      [&] { return FeatureState("CloudWatch Metrics") == "Unsupported"; }, kWait, 200ms));
  // Without an instance there is nothing to list, so CloudWatch must not have been asked at all.
  EXPECT_TRUE(AWSRequests("ListMetrics").empty());
}

// An empty `files` still gives a well-formed reply, one that says there are no log files. The
// number of each pair is its LastWritten time.
std::string LogFiles(const std::vector<std::pair<std::string, int64_t>>& files) {
  std::string body = "<DescribeDBLogFilesResponse><DescribeDBLogFilesResult><DescribeDBLogFiles>";
  for (const auto& [name, written] : files) {
    body += "<DescribeDBLogFilesDetails><LogFileName>" + name + "</LogFileName><LastWritten>" +
            std::to_string(written) + "</LastWritten><Size>10</Size></DescribeDBLogFilesDetails>";
  }
  return body + "</DescribeDBLogFiles></DescribeDBLogFilesResult></DescribeDBLogFilesResponse>";
}

// One portion of a log file, with no more data pending. The reader passes `marker` back in its
// next request to continue from there.
std::string Download(const std::string& data, const std::string& marker) {
  return "<DownloadDBLogFilePortionResponse><DownloadDBLogFilePortionResult><LogFileData>" + data +
         "</LogFileData><AdditionalDataPending>false</AdditionalDataPending><Marker>" + marker +
         "</Marker></DownloadDBLogFilePortionResult></DownloadDBLogFilePortionResponse>";
}

// Shared by the log reader tests. CloudWatch is turned off so that its requests do not mix with
// those of the reader.
const json kRDSCreds = {{"awsRDSInstanceId", "mydb"}, {"awsRegion", "us-east-1"}};
const std::vector<std::string> kRDSLog = {"--slow-log-source=aws", "--enable-cloudwatch=false"};

// The reply keys include MaxRecords, so the two listings get different answers: the one for a
// single file finds nothing, and the one for ten finds two. Of these, the file with LastWritten
// 2000 must be chosen over the one with 1000.
TEST_F(CloudAgentTest, RDSLogReaderTailsTheNewestFileOfTheLastHours) {
  // Nothing written in the last minute: the newest file of the last hours.
  json config = {
      {"replies",
       {{"DescribeDBLogFiles/MaxRecords=1", {LogFiles({})}},
        {"DescribeDBLogFiles/MaxRecords=10",
         {LogFiles({{"error/postgresql.log.2026-12-19-04", 1000},
                    {"error/postgresql.log.2026-12-19-05", 2000}})}},
        {"DownloadDBLogFilePortion", {Download("last line\n", "7:120"), Download("", "7:120")}}}}};
  StartAgent(config, kRDSCreds, kRDSLog);
  ASSERT_TRUE(testbed::WaitUntil(
      [&] { return AWSRequests("DownloadDBLogFilePortion").size() >= 2; }, kWait, 200ms))
      << Log();
  auto downloads = AWSRequests("DownloadDBLogFilePortion");
  // The first download asks for one line without a marker and learns the position 7:120 from the
  // reply. The second continues from that marker and asks for up to 10000 lines, so tailing starts
  // near the end of the file, not at its beginning.
  EXPECT_EQ(downloads[0]["params"]["LogFileName"], "error/postgresql.log.2026-12-19-05");
  EXPECT_EQ(downloads[0]["params"]["NumberOfLines"], "1");
  EXPECT_FALSE(downloads[0]["params"].contains("Marker"));
  EXPECT_EQ(downloads[1]["params"]["Marker"], "7:120");
  EXPECT_EQ(downloads[1]["params"]["NumberOfLines"], "10000");
  auto lists = AWSRequests("DescribeDBLogFiles");
  ASSERT_GE(lists.size(), 2u);
  EXPECT_EQ(lists[0]["params"]["MaxRecords"], "1");
  EXPECT_EQ(lists[0]["params"]["FilenameContains"], "postgresql");
  EXPECT_EQ(lists[1]["params"]["MaxRecords"], "10");
  int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // FileLastWritten is in milliseconds and must fall on a whole second. It was set about 60000 ms
  // before the request; the tolerance of 30000 ms leaves room for the time that has passed since
  // then.
  int64_t minute = std::stoll(lists[0]["params"]["FileLastWritten"].get<std::string>());
  EXPECT_EQ(minute % 1000, 0);
  EXPECT_NEAR(static_cast<double>(now_ms - minute), 60000, 30000);
  for (const auto& r : fake_->Requests()) {
    if (r.contains("signature_ok")) {
      EXPECT_TRUE(r["signature_ok"].get<bool>());
    }
  }
  // A portion without data is not an error: the reader keeps polling and the agent stays up.
  EXPECT_TRUE(agent_.running());

  // An interrupt stops the reader too, so the shutdown runs to its end
  // instead of waiting out its time limit on the slow-log path.
  ::kill(agent_.pid(), SIGINT);
  // WNOHANG makes waitpid return 0 while the agent is still running, so the poll ends once the
  // process has changed state, and `status` then holds its exit code.
  int status = 0;
  ASSERT_TRUE(
      testbed::WaitUntil([&] { return ::waitpid(agent_.pid(), &status, WNOHANG) != 0; }, 15s))
      << Log();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Log();
  EXPECT_NE(Log().find("exiting on interrupt [event:"), std::string::npos) << Log();
  EXPECT_NE(Log().find("[extra:clean]"), std::string::npos) << Log();
  // The reader ended because it was told to stop, so it must return before the message and the
  // self-interrupt meant for a reader that gave up.
  EXPECT_EQ(Log().find("Slow-log reading error, exiting"), std::string::npos) << Log();
}

// Goes through the ways the start can end, one agent run after another: exit code 0 when the
// reader gives up, 1 when the process is ended by a fatal message.
TEST_F(CloudAgentTest, RDSLogReaderStart) {
  // No log file at all: the reader gives up and the agent stops cleanly.
  EXPECT_EQ(RunAgent({{"replies", {{"DescribeDBLogFiles", {LogFiles({})}}}}}, kRDSCreds, kRDSLog),
            0)
      << Log();
  EXPECT_NE(Log().find("Error getting slowlog filename: DescribeDBLogFiles returned no files"),
            std::string::npos);
  EXPECT_NE(Log().find("Slow-log reading error, exiting"), std::string::npos);

  // The reply key has no MaxRecords here, so every listing gets the same ten files, whatever
  // number it asked for. That ends the process with 1, unlike the empty listing above.
  std::vector<std::pair<std::string, int64_t>> ten;
  for (int i = 0; i < 10; ++i) ten.emplace_back("error/postgresql.log." + std::to_string(i), i);
  EXPECT_EQ(RunAgent({{"replies", {{"DescribeDBLogFiles", {LogFiles(ten)}}}}}, kRDSCreds, kRDSLog),
            1);
  EXPECT_NE(Log().find("DescribeDBLogFiles returned too many files"), std::string::npos);

  // 64 characters are one more than the limit of 63, so the identifier is refused before any
  // region is looked at.
  EXPECT_EQ(RunAgent(json::object(), {{"awsRDSInstanceId", std::string(64, 'a')}}, kRDSLog), 1);
  EXPECT_NE(Log().find("Off-Host; Slow-log: RDS Host not available: host \"127.0.0.1\" in "
                       "unrecognized domain and creds[awsRDSInstanceId]=\"" +
                       std::string(64, 'a') + "\": InstanceIdentifier=\"" + std::string(64, 'a') +
                       "\" too long, len=64>63"),
            std::string::npos)
      << Log();
  EXPECT_NE(Log().find("Off-Host; Slow-log: DB instance not identified."), std::string::npos);

  // The identifier is accepted this time, so the start gets as far as the check for an empty
  // region.
  EXPECT_EQ(RunAgent(json::object(), {{"awsRDSInstanceId", "mydb"}}, kRDSLog), 1);
  EXPECT_NE(Log().find("Off-Host; Slow-log: AWS region not specified"), std::string::npos);

  // Neither RDS credentials nor a log source are needed here: the illegal mode alone ends the
  // process.
  EXPECT_EQ(RunAgent(json::object(), json::object(),
                     {"--enable-cloud-tags", "--tags-sync-mode=bogus", "--enable-stat-stmts"}),
            1);
  EXPECT_NE(Log().find("Cloud tags: illegal value for --tags-sync-mode: bogus"), std::string::npos);
}

}  // namespace
}  // namespace qx::main
