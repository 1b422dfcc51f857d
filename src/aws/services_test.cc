// The RDS, CloudWatch, Logs, STS and EC2 operations and the instance
// identity against the loopback fake, which checks every signature.
#include <chrono>
#include <string>

#include "aws/account.h"
#include "aws/cloudwatch.h"
#include "aws/fake_aws.h"
#include "aws/identity.h"
#include "aws/rds.h"
#include "gtest/gtest.h"
#include "testbed/child.h"

namespace qx::aws {
namespace {

// Gives each test its own fake service, environment and home directory. Start has to come before
// anything that uses `fake_`, which is null until then.
class ServicesTest : public ::testing::Test {
 protected:
  // The ASSERT needs a void function, and when it fails it leaves only Start, not the test that
  // called it.
  void Start(nlohmann::json config) {
    fake_ = std::make_unique<FakeAWS>(std::move(config));
    ASSERT_TRUE(fake_->ready()) << "the fake AWS endpoint did not start (python3-botocore?)";
    // Runs only once the fake is ready, so the environment is not pointed at an endpoint that
    // failed to start.
    UseFakeAWS(&env_, *fake_, home_.path());
  }
  Config Region(const std::string& region) {
    Config c;
    c.region = region;
    // Retries call an empty function instead of sleeping, so a repeated request costs the test no
    // waiting time.
    c.retry.sleep = [](rt::Duration) {};
    return c;
  }
  // The parameters of the requests of `op`, checking that each was signed
  // for `region`.
  std::vector<nlohmann::json> Params(const std::string& op, const std::string& region) {
    // Keeps the order in which the fake lists its requests, so callers can tell repeated calls of
    // an operation apart by index.
    std::vector<nlohmann::json> out;
    for (const auto& r : fake_->Requests()) {
      if (r.value("operation", "") != op) continue;
      // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
      // The request is printed on failure.
      EXPECT_TRUE(r.value("signature_ok", false)) << r.dump();
      // A Signature Version 4 credential scope reads date/region/service, so the slashes on both
      // sides make sure the whole region name matches.
      EXPECT_NE(r["headers"]["authorization"].get<std::string>().find("/" + region + "/"),
                std::string::npos);
      out.push_back(r["params"]);
    }
    return out;
  }

  // Members are destroyed in reverse order: the fake goes first, then the environment settings,
  // and last the directory those settings were given.
  testbed::TempDir home_;
  ScopedEnv env_;
  std::unique_ptr<FakeAWS> fake_;
};

// Runs the five RDS calls against canned XML, then looks at what the fake received. Some elements
// are left out of the replies on purpose, to show that their fields stay absent.
TEST_F(ServicesTest, RDSOperations) {
  // Replies are listed per operation; DownloadDBLogFilePortion has two because it is called twice
  // below.
  Start({{"replies",
          {{"DescribeDBInstances",
            {"<DescribeDBInstancesResponse><DescribeDBInstancesResult><DBInstances><DBInstance>"
             "<DBInstanceIdentifier>mydb</DBInstanceIdentifier>"
             "<DBInstanceClass> db.t3.micro </DBInstanceClass><Engine>postgres</Engine>"
             "<EngineVersion>15.4</EngineVersion><MonitoringInterval>60</MonitoringInterval>"
             "<EnhancedMonitoringResourceArn>arn:aws:logs:us-east-1:1:log-group:RDSOSMetrics:"
             "log-stream:db-ABC</EnhancedMonitoringResourceArn>"
             "</DBInstance></DBInstances></DescribeDBInstancesResult>"
             "</DescribeDBInstancesResponse>"}},
           {"DescribeDBClusters",
            {"<DescribeDBClustersResponse><DescribeDBClustersResult><DBClusters><DBCluster>"
             "<DBClusterIdentifier>mycl</DBClusterIdentifier><MultiAZ>true</MultiAZ>"
             "</DBCluster></DBClusters></DescribeDBClustersResult></DescribeDBClustersResponse>"}},
           {"ListTagsForResource",
            {"<ListTagsForResourceResponse><ListTagsForResourceResult><TagList>"
             "<Tag><Key>env</Key><Value>prod</Value></Tag><Tag><Key>Name</Key>"
             "<Value>my db</Value></Tag></TagList></ListTagsForResourceResult>"
             "</ListTagsForResourceResponse>"}},
           {"DescribeDBLogFiles",
            {"<DescribeDBLogFilesResponse><DescribeDBLogFilesResult><DescribeDBLogFiles>"
             "<DescribeDBLogFilesDetails><LogFileName>error/postgresql.log.1</LogFileName>"
             "<LastWritten>1700000000000</LastWritten><Size>10</Size>"
             "</DescribeDBLogFilesDetails><DescribeDBLogFilesDetails>"
             "<LogFileName>error/postgresql.log.2</LogFileName></DescribeDBLogFilesDetails>"
             "</DescribeDBLogFiles></DescribeDBLogFilesResult></DescribeDBLogFilesResponse>"}},
           {"DownloadDBLogFilePortion",
            {"<DownloadDBLogFilePortionResponse><DownloadDBLogFilePortionResult>"
             "<LogFileData>a &amp; b\nc\n</LogFileData>"
             "<AdditionalDataPending>false</AdditionalDataPending><Marker>1:104</Marker>"
             "</DownloadDBLogFilePortionResult></DownloadDBLogFilePortionResponse>",
             "<DownloadDBLogFilePortionResponse><DownloadDBLogFilePortionResult>"
             "<AdditionalDataPending>true</AdditionalDataPending>"
             "</DownloadDBLogFilePortionResult></DownloadDBLogFilePortionResponse>"}}}}});
  RDS rds(Region("eu-west-1"));

  auto inst = rds.DescribeDBInstances("mydb");
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  ASSERT_EQ(inst->size(), 1u);
  // The spaces around the class in the reply must survive: element text is not trimmed.
  EXPECT_EQ((*inst)[0].DBInstanceClass, " db.t3.micro ");
  EXPECT_EQ((*inst)[0].MonitoringInterval, 60);
  EXPECT_EQ((*inst)[0].EngineVersion, "15.4");
  // The reply has no <DBInstanceStatus>, so the field must be absent, not an empty string.
  EXPECT_FALSE((*inst)[0].DBInstanceStatus.has_value());

  auto cl = rds.DescribeDBClusters("mycl");
  ASSERT_TRUE(cl.ok()) << cl.error().message();
  ASSERT_EQ(cl->size(), 1u);
  EXPECT_EQ((*cl)[0].MultiAZ, true);
  EXPECT_FALSE((*cl)[0].Engine.has_value());

  auto tags = rds.ListTagsForResource("arn:aws:rds:eu-west-1:1:db:mydb");
  ASSERT_TRUE(tags.ok()) << tags.error().message();
  ASSERT_EQ(tags->size(), 2u);
  EXPECT_EQ((*tags)[1].Key, "Name");
  EXPECT_EQ((*tags)[1].Value, "my db");

  // Filled by position: instance, name filter, last-written time in milliseconds, record limit.
  auto files = rds.DescribeDBLogFiles({"mydb", "postgresql", 1700000000000, 10});
  ASSERT_TRUE(files.ok()) << files.error().message();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].LastWritten, 1700000000000);
  // The second file in the reply has only a name, so a missing number must not turn into 0.
  EXPECT_FALSE((*files)[1].LastWritten.has_value());

  auto portion = rds.DownloadDBLogFilePortion({"mydb", "error/postgresql.log.1", "1:100", 10000});
  ASSERT_TRUE(portion.ok()) << portion.error().message();
  // Checks that "&amp;" is decoded and that the final newline of the log text is kept.
  EXPECT_EQ(portion->LogFileData, "a & b\nc\n");
  EXPECT_EQ(portion->AdditionalDataPending, false);
  EXPECT_EQ(portion->Marker, "1:104");
  // Without a marker this time. The second canned reply holds neither data nor a marker, which
  // must show as absent.
  portion = rds.DownloadDBLogFilePortion({"mydb", "error/postgresql.log.1", std::nullopt, 1});
  ASSERT_TRUE(portion.ok()) << portion.error().message();
  EXPECT_FALSE(portion->LogFileData.has_value());
  EXPECT_FALSE(portion->Marker.has_value());

  // Params also checks the signature and region of each matching request, so every lookup here
  // tests more than the value compared.
  EXPECT_EQ(Params("DescribeDBInstances", "eu-west-1")[0]["DBInstanceIdentifier"], "mydb");
  EXPECT_EQ(Params("DescribeDBClusters", "eu-west-1")[0]["DBClusterIdentifier"], "mycl");
  EXPECT_EQ(Params("ListTagsForResource", "eu-west-1")[0]["ResourceName"],
            "arn:aws:rds:eu-west-1:1:db:mydb");
  auto f = Params("DescribeDBLogFiles", "eu-west-1")[0];
  EXPECT_EQ(f["FilenameContains"], "postgresql");
  // Form parameters travel as text, so numbers are compared as strings.
  EXPECT_EQ(f["FileLastWritten"], "1700000000000");
  EXPECT_EQ(f["MaxRecords"], "10");
  auto d = Params("DownloadDBLogFilePortion", "eu-west-1");
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0]["Marker"], "1:100");
  EXPECT_EQ(d[0]["NumberOfLines"], "10000");
  // An unset marker must be missing from the request altogether, not sent as an empty value.
  EXPECT_FALSE(d[1].contains("Marker"));
  EXPECT_EQ(d[1]["NumberOfLines"], "1");
}

// Scripts one refusal with status, code and message, and checks that both texts reach the caller's
// error.
TEST_F(ServicesTest, RefusalCarriesCodeAndFullText) {
  Start({{"script", {{"ListTagsForResource", {{404, "DBInstanceNotFound", "DBInstance x"}}}}}});
  RDS rds(Region("us-east-1"));
  auto tags = rds.ListTagsForResource("arn");
  ASSERT_FALSE(tags.ok());
  EXPECT_EQ(tags.error().code(), "DBInstanceNotFound");
  // rfind with position 0 tests for a prefix, so the message may carry further details after this
  // text.
  EXPECT_EQ(tags.error().message().rfind("DBInstanceNotFound: DBInstance x", 0), 0u);
}

// Covers both protocols in one test: CloudWatch replies in XML, and Logs in JSON.
TEST_F(ServicesTest, CloudWatchAndLogs) {
  Start({{"replies",
          {{"ListMetrics",
            {"<ListMetricsResponse><ListMetricsResult><Metrics><member>"
             "<Namespace>AWS/RDS</Namespace><MetricName>CPUUtilization</MetricName>"
             "<Dimensions><member><Name>DBInstanceIdentifier</Name><Value>mydb</Value></member>"
             "</Dimensions></member></Metrics><NextToken>tok-2</NextToken>"
             "</ListMetricsResult></ListMetricsResponse>"}},
           {"GetMetricStatistics",
            {"<GetMetricStatisticsResponse><GetMetricStatisticsResult><Datapoints>"
             "<member><Timestamp>2023-11-14T22:13:00Z</Timestamp><SampleCount>1.0</SampleCount>"
             "<Sum>5.5</Sum><Maximum>5.5</Maximum></member></Datapoints>"
             "<Label>CPUUtilization</Label></GetMetricStatisticsResult>"
             "</GetMetricStatisticsResponse>"}},
           {"GetLogEvents",
            {R"({"events":[{"timestamp":1700000000123,"message":"{}","ingestionTime":1}],)"
             R"("nextForwardToken":"f"})"}}}}});
  // Logs has an endpoint variable of its own; it is pointed at the same fake, so all requests end
  // up in one record.
  env_.Set("AWS_ENDPOINT_URL_CLOUDWATCH_LOGS", fake_->url());
  CloudWatch cw(Region("us-east-1"));
  // The token sent is "tok-1" and the one in the reply "tok-2", so a mix-up of the two would show.
  auto list = cw.ListMetrics({"AWS/RDS", {{"DBInstanceIdentifier", "mydb"}}, "tok-1"});
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->Metrics.size(), 1u);
  EXPECT_EQ(list->Metrics[0].MetricName, "CPUUtilization");
  EXPECT_EQ(list->Metrics[0].DimensionsString(), "[{Name: DBInstanceIdentifier, Value: mydb}]");
  EXPECT_EQ(list->NextToken, "tok-2");

  // 1700000000 is 2023-11-14T22:13:20Z; the start, 600 seconds earlier, is 22:03:20Z. Both are
  // checked in the recorded request below.
  auto end = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  // Reuses the metric just listed, so a ListMetrics result is shown to work as input here without
  // conversion.
  GetMetricStatisticsInput in{list->Metrics[0],
                              end - std::chrono::seconds(600),
                              end,
                              60,
                              {"SampleCount", "Sum", "Minimum", "Maximum"}};
  auto points = cw.GetMetricStatistics(in);
  ASSERT_TRUE(points.ok()) << points.error().message();
  ASSERT_EQ(points->size(), 1u);
  // The reply's 22:13:00Z is 20 seconds before `end`, hence 1699999980.
  EXPECT_EQ((*points)[0].Timestamp,
            std::chrono::system_clock::time_point(std::chrono::seconds(1699999980)));
  EXPECT_EQ((*points)[0].Sum, 5.5);
  // Minimum was asked for but is not in the reply, so it must stay absent.
  EXPECT_FALSE((*points)[0].Minimum.has_value());

  CloudWatchLogs logs(Region("us-east-1"));
  auto events = logs.GetLogEvents({"RDSOSMetrics", "db-ABC", 1700000000000, false, 1});
  ASSERT_TRUE(events.ok()) << events.error().message();
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].Timestamp, 1700000000123);
  // The message is itself JSON text and must come back as the string "{}", not as a parsed object.
  EXPECT_EQ((*events)[0].Message, "{}");

  auto l = Params("ListMetrics", "us-east-1")[0];
  EXPECT_EQ(l["Namespace"], "AWS/RDS");
  // Dimensions are a list of structures, so each field name follows the member number, which
  // counts from 1.
  EXPECT_EQ(l["Dimensions.member.1.Name"], "DBInstanceIdentifier");
  EXPECT_EQ(l["Dimensions.member.1.Value"], "mydb");
  EXPECT_EQ(l["NextToken"], "tok-1");
  auto g = Params("GetMetricStatistics", "us-east-1")[0];
  EXPECT_EQ(g["StartTime"], "2023-11-14T22:03:20Z");
  EXPECT_EQ(g["EndTime"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(g["Period"], "60");
  // Maximum is the fourth statistic in the input, which pins both the order and the numbering from
  // 1.
  EXPECT_EQ(g["Statistics.member.4"], "Maximum");
  EXPECT_EQ(g["MetricName"], "CPUUtilization");
  auto e = Params("GetLogEvents", "us-east-1")[0];
  // Comparing the whole object also catches unexpected extra fields. Unlike in the form requests,
  // numbers and booleans keep their JSON types.
  EXPECT_EQ(e, nlohmann::json({{"logGroupName", "RDSOSMetrics"},
                               {"logStreamName", "db-ABC"},
                               {"startTime", 1700000000000},
                               {"startFromHead", false},
                               {"limit", 1}}));
}

// A name taken from an earlier reply may hold bytes that are not UTF-8;
// the request still goes out (the service then refuses the name).
TEST_F(ServicesTest, JSONRequestWithBytesThatAreNotUTF8) {
  Start({{"replies", {{"GetLogEvents", {R"({"events":[]})"}}}}});
  env_.Set("AWS_ENDPOINT_URL_CLOUDWATCH_LOGS", fake_->url());
  CloudWatchLogs logs(Region("us-east-1"));
  // Declared outside the macro because the assignment is its tested statement and the result is
  // needed afterwards; the empty list is only a starting value.
  rt::Result<std::vector<LogEvent>> events = std::vector<LogEvent>{};
  // The byte 0xFF cannot occur in UTF-8, and a strict JSON dump would throw on it.
  ASSERT_NO_THROW(events = logs.GetLogEvents({"RDSOSMetrics", "db-\xff", 1, false, 1}));
  ASSERT_TRUE(events.ok()) << events.error().message();
  // The bad byte arrives as U+FFFD, the replacement character, encoded as EF BF BD; the valid
  // "db-" before it is unchanged.
  EXPECT_EQ(Params("GetLogEvents", "us-east-1")[0]["logStreamName"], "db-\xef\xbf\xbd");
}

// Covers STS and EC2. The EC2 reply has no <DescribeTagsResult>: its <tagSet> stands directly
// under the root, the layout for which CallQuery falls back to the root element.
TEST_F(ServicesTest, AccountAndInstanceTags) {
  Start({{"account", "123456789012"},
         {"replies",
          {{"DescribeTags",
            {"<DescribeTagsResponse><requestId>r</requestId><tagSet><item>"
             "<resourceId>i-0abc</resourceId><resourceType>instance</resourceType>"
             "<key>team</key><value>db-ops</value></item></tagSet></DescribeTagsResponse>"}}}}});
  auto account = GetCallerIdentityAccount(Region("us-west-2"));
  ASSERT_TRUE(account.ok()) << account.error().message();
  EXPECT_EQ(*account, "123456789012");
  EC2InstanceTags ec2(Region("us-west-2"), "i-0abc");
  auto tags = ec2.ReadTags();
  ASSERT_TRUE(tags.ok()) << tags.error().message();
  ASSERT_EQ(tags->size(), 1u);
  EXPECT_EQ((*tags)[0].Key, "team");
  EXPECT_EQ((*tags)[0].Value, "db-ops");
  // Called for its checks alone: a recorded GetCallerIdentity request must be signed, and for
  // us-west-2.
  Params("GetCallerIdentity", "us-west-2");
  auto p = Params("DescribeTags", "us-west-2")[0];
  // The EC2 list form has no ".member", and the filter's values are numbered inside the numbered
  // filter.
  EXPECT_EQ(p["Filter.1.Name"], "resource-id");
  EXPECT_EQ(p["Filter.1.Value.1"], "i-0abc");
}

// Tries the metadata service first as it answers on an instance, then as it looks from a machine
// where nothing answers.
TEST_F(ServicesTest, InstanceIdentity) {
  Start({{"imds",
          {{"token", true},
           {"paths",
            {{"meta-data/instance-id", "i-0abc"},
             {"dynamic/instance-identity/document",
              R"({"instanceId":"i-0abc","accountId":"1","instanceType":"t3.micro"})"},
             {"meta-data/placement/region", "eu-central-1"},
             {"meta-data/iam/info", R"({"Code":"Success"})"}}}}}});
  IdentityResult r = GetInstanceIdentity();
  EXPECT_TRUE(r.err.ok()) << r.err.String();
  EXPECT_EQ(r.doc.InstanceID, "i-0abc");
  // The identity document above has no region, so this value can only come from the
  // meta-data/placement/region path.
  EXPECT_EQ(r.doc.Region, "eu-central-1");

  // Points the client at a loopback port picked as free, where no metadata service is expected to
  // listen.
  env_.Set("AWS_EC2_METADATA_SERVICE_ENDPOINT",
           "http://127.0.0.1:" + std::to_string(testbed::FreePort()));
  r = GetInstanceIdentity();
  // The whole message is compared, so callers get this wording and not a low-level connection
  // error.
  EXPECT_EQ(r.err.message(),
            "EC2 metadata not available or agent not running within an EC2 instance");
}

// Needs no fake service, as it only checks how the environment is described. The steps build on
// each other: each changes a few variables and leaves the rest as they were.
TEST(ExamineEnvVarsTest, DescribesKeysAndFile) {
  testbed::TempDir home;
  ScopedEnv env;
  IsolateAWSEnvironment(&env, "http://127.0.0.1:1", home.path());
  // Removed so that HOME is the only home directory the description can name.
  env.Unset("USERPROFILE");
  EXPECT_EQ(ExamineEnvVars(), "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; HOME is " + home.path() +
                                  " but " + home.path() + "/.aws/credentials does not exist");
  // With the access key set under its second name, the text moves on to the missing secret key.
  env.Set("AWS_ACCESS_KEY", "AKID");
  // A directory serves as the path here: the variable's value is expected to be reported as given.
  env.Set("AWS_SHARED_CREDENTIALS_FILE", home.path());
  EXPECT_EQ(ExamineEnvVars(),
            "AWS_SECRET_ACCESS_KEY / AWS_SECRET_KEY not set; using "
            "AWS_SHARED_CREDENTIALS_FILE = " +
                home.path());
  env.Set("AWS_SECRET_KEY", "s3cr3t");
  env.Unset("AWS_SHARED_CREDENTIALS_FILE");
  // With neither a file variable nor a home directory, there is no path left to name.
  env.Unset("HOME");
  std::string text = ExamineEnvVars();
  EXPECT_EQ(text, "AWS_*_KEY set; creds file not found");
  // Keeps guarding against the secret showing up in the text even if the expected wording above is
  // changed.
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
}

}  // namespace
}  // namespace qx::aws
