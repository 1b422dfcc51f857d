// CloudWatch start-up, listing, attributes, collection and enhanced
// monitoring against in-process stand-ins of the AWS services.
#include "metricagent/cloudwatch.h"

#include <deque>
#include <mutex>

#include "gtest/gtest.h"
#include "metricagent/cw_enhanced_metrics.h"

namespace qx::metricagent {
namespace {

using namespace std::chrono_literals;
using features::ServiceState;
using features::ServiceStateSeverity;

// Tokens are page indexes: no token asks for pages[0], and the "1" handed out with it asks for
// pages[1]. Requests are recorded for the tests to check.
class FakeCloudWatch : public aws::CloudWatchAPI {
 public:
  std::vector<std::vector<std::string>> pages;  // metric names per page
  int fail_page = 0;                            // 0: none
  bool repeat_last_token = false;  // the last page hands back the token it was asked with
  std::map<std::string, std::vector<aws::Datapoint>> points;

  rt::Result<aws::ListMetricsOutput> ListMetrics(const aws::ListMetricsInput& in) override {
    std::lock_guard<std::mutex> l(mu);
    list_inputs.push_back(in);
    size_t page = in.NextToken.empty() ? 0 : std::stoul(in.NextToken);
    // `page` counts from 0 and fail_page from 1, like the page number in the error text, so a
    // fail_page of 0 matches no page.
    if (static_cast<int>(page) + 1 == fail_page) {
      return rt::Error::New("RequestError: send request failed");
    }
    aws::ListMetricsOutput out;
    for (const std::string& name : pages.at(page)) {
      out.Metrics.push_back({"AWS/RDS", name, in.Dimensions});
    }
    if (page + 1 < pages.size()) out.NextToken = std::to_string(page + 1);
    if (repeat_last_token && page + 1 == pages.size()) {
      // A listing that did not stop at the repeated token would ask for this page again and again;
      // the limit turns that endless loop into a failed test.
      if (list_inputs.size() > 50) return rt::Error::New("paged for ever");
      out.NextToken = in.NextToken;
    }
    return out;
  }
  rt::Result<std::vector<aws::Datapoint>> GetMetricStatistics(
      const aws::GetMetricStatisticsInput& in) override {
    std::lock_guard<std::mutex> l(mu);
    stat_inputs.push_back(in);
    // A metric without prepared datapoints gets an empty list, which the worker skips.
    return points[in.metric.MetricName];
  }

  // Needed because several statistics workers call the fake at once; a test that reads stat_inputs
  // after collecting takes it too.
  std::mutex mu;
  std::vector<aws::ListMetricsInput> list_inputs;
  std::vector<aws::GetMetricStatisticsInput> stat_inputs;
};

// The identifier is ignored and the whole vector returned, so its size decides whether the answer
// is accepted. `calls` counts instance and cluster lookups together, which lets a test show that
// neither was made.
class FakeRDS : public aws::RDSAPI {
 public:
  std::vector<aws::DBInstance> instances;
  std::vector<aws::DBCluster> clusters;
  int calls = 0;
  rt::Result<std::vector<aws::DBInstance>> DescribeDBInstances(const std::string&) override {
    ++calls;
    return instances;
  }
  rt::Result<std::vector<aws::DBCluster>> DescribeDBClusters(const std::string&) override {
    ++calls;
    return clusters;
  }
  rt::Result<std::vector<aws::ResourceTag>> ListTagsForResource(const std::string&) override {
    return rt::Error::New("unused");
  }
  rt::Result<std::vector<aws::DBLogFile>> DescribeDBLogFiles(
      const aws::DescribeDBLogFilesInput&) override {
    return rt::Error::New("unused");
  }
  rt::Result<aws::DownloadDBLogFilePortionOutput> DownloadDBLogFilePortion(
      const aws::DownloadDBLogFilePortionInput&) override {
    return rt::Error::New("unused");
  }
};

// Replies are used up from the front, one per request; after the last one the answer is an empty
// list. There is no lock, since the tests read `inputs` only after RunPoller has waited for the
// poller to end.
class FakeLogs : public aws::LogsAPI {
 public:
  std::deque<rt::Result<std::vector<aws::LogEvent>>> replies;
  std::vector<aws::GetLogEventsInput> inputs;
  rt::Result<std::vector<aws::LogEvent>> GetLogEvents(const aws::GetLogEventsInput& in) override {
    inputs.push_back(in);
    if (replies.empty()) return std::vector<aws::LogEvent>{};
    auto r = replies.front();
    replies.pop_front();
    return r;
  }
};

// The ARN holds a usable log stream, so the interval alone decides whether enhanced monitoring is
// on. The blanks around the class are there to be trimmed.
aws::DBInstance Instance(std::optional<int64_t> interval) {
  aws::DBInstance d;
  d.DBInstanceClass = " db.t3.micro ";
  d.Engine = "postgres";
  d.EngineVersion = "15.4";
  d.MonitoringInterval = interval;
  d.EnhancedMonitoringResourceArn =
      "arn:aws:logs:us-east-1:123456789012:log-group:RDSOSMetrics:log-stream:db-ABCDEFGHIJKL";
  return d;
}

// The last field tells an instance from a cluster, which changes the dimension name of the listing
// and the RDS call that is made.
const host::AWSHostInfo kHost{"us-east-1", "mydb", "AWS/RDS", false};
const host::AWSHostInfo kCluster{"us-east-1", "mycl", "AWS/RDS", true};

// The metric lists and enhanced-monitoring values live as long as the process, so they are cleared
// before and after each test. Otherwise a list cached for kHost would be returned in place of the
// pages a later test sets up.
class CloudWatchTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetCloudWatchStateForTest(); }
  void TearDown() override { ResetCloudWatchStateForTest(); }

  // The service lambdas read the fixture's members when they are called, so the fixture must
  // outlive such calls. The resolver hands back the name it was given, which keeps DNS out of the
  // tests.
  CloudWatchDeps Deps() {
    CloudWatchDeps d;
    d.cloudwatch = [this](const host::AWSHostInfo&) { return cw; };
    d.rds = [this](const host::AWSHostInfo&) { return rds; };
    d.logs = [this](const host::AWSHostInfo&) { return logs; };
    d.credentials = [] { return rt::Error(); };
    d.resolver = [](const std::string& n) { return rt::Result<std::string>(n); };
    d.now = aws::SystemClock();
    return d;
  }

  std::shared_ptr<FakeCloudWatch> cw = std::make_shared<FakeCloudWatch>();
  std::shared_ptr<FakeRDS> rds = std::make_shared<FakeRDS>();
  std::shared_ptr<FakeLogs> logs = std::make_shared<FakeLogs>();
  // The attribute functions send from the test's own task, so without this room the Send would
  // wait for a reader that never comes.
  rt::Chan<sendstuff::Vars> vars{10};
};

// Two pages must come out as one sorted list. A second call for the same host adds no request,
// while the cluster, which has the same region and namespace, is listed afresh.
TEST_F(CloudWatchTest, ListingPagesSortsAndCachesPerHost) {
  cw->pages = {{"WriteIOPS", "CPUUtilization"}, {"FreeableMemory"}};
  auto list = fetchCloudWatchMetricsList(*cw, kHost);
  ASSERT_TRUE(list.ok()) << list.error().message();
  std::vector<std::string> names;
  for (const auto& m : *list) names.push_back(m.MetricName);
  EXPECT_EQ(names, (std::vector<std::string>{"CPUUtilization", "FreeableMemory", "WriteIOPS"}));
  ASSERT_EQ(cw->list_inputs.size(), 2u);
  EXPECT_EQ(cw->list_inputs[0].Namespace, "AWS/RDS");
  EXPECT_EQ(cw->list_inputs[0].Dimensions,
            (std::vector<aws::Dimension>{{"DBInstanceIdentifier", "mydb"}}));
  // The token handed out with the first page has to come back in the second request.
  EXPECT_EQ(cw->list_inputs[1].NextToken, "1");

  ASSERT_TRUE(fetchCloudWatchMetricsList(*cw, kHost).ok());
  EXPECT_EQ(cw->list_inputs.size(), 2u);  // from the cache

  ASSERT_TRUE(fetchCloudWatchMetricsList(*cw, kCluster).ok());
  // Two requests for the instance and two more for the cluster.
  ASSERT_EQ(cw->list_inputs.size(), 4u);
  EXPECT_EQ(cw->list_inputs[2].Dimensions,
            (std::vector<aws::Dimension>{{"DBClusterIdentifier", "mycl"}}));
}

// The second page is asked for with token "1" and answers with "1" again. The listing must keep
// that page's metrics and then stop, hence two metrics from two requests.
TEST_F(CloudWatchTest, RepeatedNextTokenEndsTheListing) {
  cw->pages = {{"CPUUtilization"}, {"FreeableMemory"}};
  cw->repeat_last_token = true;
  auto list = fetchCloudWatchMetricsList(*cw, kHost);
  ASSERT_TRUE(list.ok()) << list.error().message();
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ(cw->list_inputs.size(), 2u);
}

// Failing on page 3 and then on page 1 covers the message with and without its page number. The
// run that succeeds afterwards needs all three requests, which shows that neither failure left a
// partial list in the cache.
TEST_F(CloudWatchTest, FailedPageIsNotCached) {
  cw->pages = {{"A"}, {"B"}, {"C"}};
  for (int page : {3, 1}) {
    cw->fail_page = page;
    auto list = fetchCloudWatchMetricsList(*cw, kHost);
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error().message(), std::string("unable to read cloudwatch metrics") +
                                          (page == 3 ? ", page 3" : "") +
                                          ": RequestError: send request failed");
    // The code has to come from the wrapped error, not from the text "unable to read cloudwatch
    // metrics" in front of it.
    EXPECT_EQ(getCwPseudoErrCode(list.error()), "RequestError");
  }
  cw->fail_page = 0;
  cw->list_inputs.clear();
  ASSERT_TRUE(fetchCloudWatchMetricsList(*cw, kHost).ok());
  EXPECT_EQ(cw->list_inputs.size(), 3u);
}

// Goes through no error, the text before a colon, a text without one, and an AWS error, whose code
// wins although its message also has a colon.
TEST(CwPseudoErrCodeTest, Codes) {
  EXPECT_EQ(getCwPseudoErrCode(rt::Error()), "");
  EXPECT_EQ(getCwPseudoErrCode(rt::Error::New("dial: refused")), "dial");
  EXPECT_EQ(getCwPseudoErrCode(rt::Error::New("refused")), "refused");
  EXPECT_EQ(getCwPseudoErrCode(aws::NewAPIError({"Throttling", "slow: down", 400, "r"})),
            "Throttling");
  // No error has to remain no error, because the listing loop also wraps its result after a
  // success.
  EXPECT_TRUE(getCodedError(rt::Error()).ok());
}

TEST_F(CloudWatchTest, InstanceAndClusterAttributes) {
  struct Case {
    std::optional<int64_t> interval;
    std::string want;
    std::string stream;
  };
  // 60 is the highest interval accepted; 0 and 120 lie outside the range, and a missing interval
  // counts as off. The stored stream has to follow each time, so the "" cases also show that the
  // value of the case before is cleared.
  for (const Case& c : {Case{60, "ON [60 secs]", "db-ABCDEFGHIJKL"}, Case{0, "OFF", ""},
                        Case{120, "OFF", ""}, Case{std::nullopt, "OFF", ""}}) {
    rds->instances = {Instance(c.interval)};
    getRdsInstanceAttributes(*rds, "mydb", vars);
    auto v = vars.TryRecv();
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v.value, (sendstuff::Vars{{"awsRdsInstanceType", "db.t3.micro"},
                                         {"awsRdsEnhancedMonitoring", c.want}}));
    EXPECT_EQ(EnhancedMonitoringLogStream(), c.stream);
  }
  // No instance at all, then one whose class is blank: both return before sending, so the channel
  // must still be empty after the two calls.
  rds->instances = {};
  getRdsInstanceAttributes(*rds, "mydb", vars);
  rds->instances = {Instance(60)};
  rds->instances[0].DBInstanceClass = "  ";
  getRdsInstanceAttributes(*rds, "mydb", vars);
  EXPECT_FALSE(vars.TryRecv().ok());

  // A flag that is missing has to read as a plain cluster. `multi ?` below tests whether the flag
  // is present, which is enough because the only value used is true.
  for (std::optional<bool> multi : {std::optional<bool>(true), std::optional<bool>()}) {
    aws::DBCluster cl;
    cl.MultiAZ = multi;
    rds->clusters = {cl};
    getRdsClusterAttributes(*rds, "mycl", vars);
    auto v = vars.TryRecv();
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v.value,
              (sendstuff::Vars{{"awsRdsInstanceType", multi ? "MultiAZ cluster" : "cluster"},
                               {"awsRdsEnhancedMonitoring", "OFF"}}));
  }
}

TEST_F(CloudWatchTest, ReachabilityCodes) {
  auto d = Deps();
  // The blanks and the line break around the message check that it is trimmed before it goes into
  // the reason.
  d.credentials = [] { return rt::Error::New(" NoCredentialProviders: no valid providers \n"); };
  auto [code, reason] = cloudWatchReachable(kHost, vars, d);
  EXPECT_EQ(code, 1);
  // rfind from position 0 compares only the beginning, since the diagnostics that follow depend on
  // the environment the test runs in.
  EXPECT_EQ(reason.rfind("transient error trying to open EC2 session: NoCredentialProviders: no "
                         "valid providers\nEnv diagnostics: ",
                         0),
            0u)
      << reason;

  d = Deps();
  // One page without metrics: the listing itself succeeds, yet the code is 2, and RDS must not be
  // asked.
  cw->pages = {{}};
  std::tie(code, reason) = cloudWatchReachable(kHost, vars, d);
  EXPECT_EQ(code, 2);
  EXPECT_EQ(reason.rfind("metrics list empty\nEnv diagnostics: ", 0), 0u);
  EXPECT_EQ(rds->calls, 0);

  rds->instances = {Instance(60)};
  cw->pages = {{"CPUUtilization"}};
  // Uses the cluster because the empty list for kHost is in the cache by now. The fake has no
  // cluster to return, so the attribute read fails and the code is still 0: attributes do not
  // decide whether CloudWatch is reachable.
  std::tie(code, reason) = cloudWatchReachable(kCluster, vars, d);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(rds->calls, 1);
}

TEST(NextCollectionTest, MinuteAndHostOffset) {
  // Pins one host's offset to the second; the range checks below would not notice if it changed.
  EXPECT_EQ(nextCollection(1700000000, 12345), 1700000071u);
  const uint32_t noon = 1700006400;  // a whole minute
  for (uint64_t host : {1u, 2u, 12345u, 999999u}) {
    // Rounding up leaves a whole minute as it is, so the result lies 20 to 59 seconds after it.
    uint32_t a = nextCollection(noon, host);
    EXPECT_GE(a, noon + 20);
    EXPECT_LE(a, noon + 59);
    // Five seconds past the minute, rounding goes to noon + 60, and adding 20 to 59 gives 80 to
    // 119.
    uint32_t b = nextCollection(noon + 5, host);
    EXPECT_GE(b, noon + 80);
    EXPECT_LE(b, noon + 119);
  }
}

// Feeds ticks to a manual ticker until `done` or a deadline.
class Ticks {
 public:
  Ticks() : feed_(0), ticker_(polytick::NewManual(feed_)) {}
  // In a test that has called Stop itself this is the second stop of the same ticker.
  ~Ticks() { ticker_.Stop(); }
  polytick::Ticker ticker() const { return ticker_; }
  polytick::Time Tick() {
    now_ = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    // The feed has no buffer, so this waits until the ticker has taken the tick.
    feed_.Send(now_);
    return now_;
  }
  void Stop() { ticker_.Stop(); }

 private:
  rt::Chan<polytick::Time> feed_;
  polytick::Ticker ticker_;
  polytick::Time now_;
};

TEST_F(CloudWatchTest, CollectionSendsNewestDatapointOnEveryTick) {
  cw->pages = {{"CPUUtilization"}};
  auto now = std::chrono::system_clock::now();
  auto at = [&](int minutes_ago) {
    return std::optional(std::chrono::time_point_cast<std::chrono::seconds>(now) -
                         std::chrono::minutes(minutes_ago));
  };
  // The datapoints are out of order and the newest, in the middle, has no minimum. The gauges must
  // therefore be 3, 30, 0 and 12: values of the newest datapoint only, with 0 for the missing
  // statistic and not the 9 or 10 of the older ones.
  cw->points["CPUUtilization"] = {
      {at(1), 2, 20, 9, 11}, {at(0), 3, 30, std::nullopt, 12}, {at(2), 1, 10, 10, 10}};
  auto feature = std::make_shared<features::Feature>("CloudWatch Metrics", "CloudWatch metrics");
  rt::Chan<telemetry::Sample> metrics(10);
  Ticks ticks;
  polytick::Subscriber sub = ticks.ticker().Subscribe("GetCloudWatchMetrics");
  rt::Chan<int> done(0);
  auto deps = Deps();
  // The lambda works on the test's local variables by reference, so the task has to end before the
  // test returns; `done` is closed to tell so.
  rt::Go("GetCloudWatchMetrics", [&] {
    GetCloudWatchMetrics(metrics, kHost, sub, feature, 17, deps);
    done.Close();
  });

  std::vector<telemetry::Sample> got;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // The first tick starts the pass, but the gauges reach the pool a little later, so ticks go on
  // until two samples have come. A tick that brings no sample costs 200 ms, and the deadline keeps
  // a failure from looping without end.
  while (got.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    polytick::Time t = ticks.Tick();
    auto s = metrics.RecvFor(200ms);
    if (s.ok()) {
      EXPECT_EQ(s.value->Timestamp, ts::FromTime(t));
      got.push_back(*s.value);
    }
  }
  ASSERT_EQ(got.size(), 2u);
  for (const auto& s : got) {
    EXPECT_EQ(s.Host, 17u);
    // One metric makes four gauges, and both samples hold the same values, although the statistics
    // are fetched once.
    ASSERT_EQ(s.Points->size(), 4u);
    EXPECT_EQ(s.Points->at("aws.aws_rds.cpu_utilization.count").Value, 3);
    EXPECT_EQ(s.Points->at("aws.aws_rds.cpu_utilization.sum").Value, 30);
    EXPECT_EQ(s.Points->at("aws.aws_rds.cpu_utilization.min").Value, 0);
    EXPECT_EQ(s.Points->at("aws.aws_rds.cpu_utilization.max").Value, 12);
    EXPECT_EQ(s.Points->at("aws.aws_rds.cpu_utilization.max").Type, 'g');
  }
  EXPECT_EQ(feature->state(), ServiceState::kOk);
  ticks.Stop();
  // Closed once GetCloudWatchMetrics has returned, which it does only after its collectors have
  // ended, so the recorded requests no longer grow.
  EXPECT_EQ(done.RecvFor(10s).status, rt::RecvStatus::kClosed);
  std::lock_guard<std::mutex> l(cw->mu);
  ASSERT_EQ(cw->stat_inputs.size(), 1u);  // one pass: the next is due a minute on
  const auto& in = cw->stat_inputs[0];
  EXPECT_EQ(in.EndTime - in.StartTime, 600s);
  EXPECT_EQ(in.Period, 60);
  EXPECT_EQ(in.Statistics, (std::vector<std::string>{"SampleCount", "Sum", "Minimum", "Maximum"}));
  EXPECT_EQ(in.metric.Dimensions, (std::vector<aws::Dimension>{{"DBInstanceIdentifier", "mydb"}}));
}

// The address is not an RDS name, so start-up ends at the host lookup. Both settings lead to
// Unsupported, but only "true" adds a severity and a message; "auto" stands here for a value other
// than "true".
TEST_F(CloudWatchTest, MonitorWithoutRDSHost) {
  for (std::string enable : {"true", "auto"}) {
    auto feature = std::make_shared<features::Feature>("CloudWatch Metrics", "x");
    Ticks ticks;
    MonitorCloudWatch(enable, {{"host", "127.0.0.1"}}, ticks.ticker(), 1,
                      rt::Chan<telemetry::Sample>(1), vars, feature, Deps());
    // The state is set by a background task, so it is polled, for 500 times 10 ms or five seconds
    // at most.
    for (int i = 0; i < 500 && feature->state() == ServiceState::kUninitialized; ++i) {
      rt::Sleep(10ms);
    }
    EXPECT_EQ(feature->state(), ServiceState::kUnsupported);
    if (enable == "true") {
      EXPECT_EQ(feature->severity(), ServiceStateSeverity::kWarn);
      EXPECT_EQ(feature->extra(),
                "CloudWatch enabled but failed to initialize: host \"127.0.0.1\" in unrecognized "
                "domain and creds[awsRDSInstanceId]=\"\": InstanceIdentifier is blank");
    } else {
      EXPECT_EQ(feature->extra(), "");
    }
  }
  // Neither run got as far as listing metrics.
  EXPECT_TRUE(cw->list_inputs.empty());
}

TEST(EnhancedMetricsTest, Document) {
  // Much of this document must not become a gauge: the negative "guest", the text "idle", the
  // nested "nice", the section "network" that is a plain string, and "engine" and "numVCPUs"
  // outside any section. The "usedPercent" of the fileSys list is left out too, while
  // "freePercent" of memory is kept.
  auto doc = nlohmann::json::parse(R"({
    "engine": "POSTGRES", "numVCPUs": 2,
    "cpuUtilization": {"user": 12.5, "system": 3, "guest": -1, "idle": "n/a", "nice": {"x": 1}},
    "diskIO": [{"device": "rdsdev", "readIOsPS": 10, "avgQueueLen": 1},
               {"device": "filesystem", "readIOsPS": 5}],
    "fileSys": [{"usedPercent": 40, "used": 100}, {"used": 50}],
    "memory": {"freePercent": 12, "total": 1000},
    "loadAverageMinute": {"one": 0.5},
    "network": "eth0"
  })");
  // List entries are added up per field: readIOsPS 10 + 5 gives 15 and used 100 + 50 gives 150.
  // avgQueueLen occurs in one entry only and stays 1.
  EXPECT_EQ(enhancedMetricsFromDocument(doc), (std::map<std::string, double>{
                                                  {"aws.aws_rds_os.cpu.system", 3},
                                                  {"aws.aws_rds_os.cpu.user", 12.5},
                                                  {"aws.aws_rds_os.diskio.avg_queue_len", 1},
                                                  {"aws.aws_rds_os.diskio.read_iosps", 15},
                                                  {"aws.aws_rds_os.filesys.used", 150},
                                                  {"aws.aws_rds_os.loadavg.one", 0.5},
                                                  {"aws.aws_rds_os.memory.free_percent", 12},
                                                  {"aws.aws_rds_os.memory.total", 1000},
                                              }));
}

// Runs the poller over `n` ticks with the interval given.
void RunPoller(FakeLogs* logs, int64_t interval, int n, metricpool::Pool* out,
               aws::WallClock now = aws::SystemClock()) {
  auto pool = std::make_shared<metricpool::Pool>(metricpool::Config{1, 360s, nullptr});
  // The deleter does nothing, because the fake belongs to the caller and is a local variable in
  // the tests.
  std::shared_ptr<aws::LogsAPI> api(logs, [](aws::LogsAPI*) {});
  rt::Chan<polytick::Time> ticks(0);
  rt::WaitGroup wg;
  wg.Add(1);
  rt::Go("getEnhancedMetrics", [&] {
    getEnhancedMetrics(
        api, "db-ABC", [interval] { return interval; }, pool, &wg, ticks, now);
  });
  // Without a buffer each Send returns only when the poller has taken the tick, so all `n` are
  // taken before Close. Wait then lets the work on the last one finish.
  for (int i = 0; i < n; ++i) ticks.Send(std::chrono::system_clock::now());
  ticks.Close();
  wg.Wait();
  // The poller fills a pool of its own; its gauges are copied to the caller's pool so that a test
  // can look at them.
  if (out) {
    telemetry::Sample sample = pool->Sample();
    for (const auto& [name, s] : *sample.Points) out->Update(name, s.Type, s.Value);
  }
}

aws::LogEvent Event(int64_t ms, std::string message) { return {std::move(message), ms}; }

TEST(EnhancedMetricsTest, PollsEveryIntervalAndAgainAfterAGap) {
  FakeLogs logs;
  int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // One document and two empty answers. The fourth poll finds the queue used up and gets an empty
  // list as well.
  logs.replies = {std::vector<aws::LogEvent>{Event(now_ms, R"({"cpuUtilization":{"user":12.5}})")},
                  std::vector<aws::LogEvent>{}, std::vector<aws::LogEvent>{}};
  metricpool::Pool pool({1, 360s, nullptr});
  // Polls on ticks 3 (metrics), 6 (nothing), 7 (nothing again), then 10.
  RunPoller(&logs, 3, 10, &pool);
  ASSERT_EQ(logs.inputs.size(), 4u);
  EXPECT_EQ(logs.inputs[0].LogGroupName, "RDSOSMetrics");
  EXPECT_EQ(logs.inputs[0].LogStreamName, "db-ABC");
  // The start is given in milliseconds but has to fall on a whole second.
  EXPECT_EQ(logs.inputs[0].StartTime % 1000, 0);
  EXPECT_FALSE(logs.inputs[0].StartFromHead);
  EXPECT_EQ(logs.inputs[0].Limit, 1);
  // The next request starts one millisecond after the event that was read, so the same document is
  // not returned twice.
  EXPECT_EQ(logs.inputs[1].StartTime, now_ms + 1);
  EXPECT_EQ(pool.Sample().Points->at("aws.aws_rds_os.cpu.user").Value, 12.5);
}

TEST(EnhancedMetricsTest, StaleFutureAndBadDocumentsAreNotUsed) {
  const int64_t now_s = 1700000000;
  // A fixed clock makes the age limits exact to the second.
  aws::WallClock clock = [] { return std::chrono::system_clock::time_point(1700000000s); };
  struct Case {
    aws::LogEvent ev;
    // The two differ for "{}" and "not json", which have a good time but yield no gauge: they
    // still count as read. An empty message or a missing timestamp passes neither.
    bool used, passed_time_checks;
  };
  // An event 180 seconds old is still used and one of 181 seconds is not; one second ahead of the
  // clock is refused too.
  for (const Case& c : {Case{Event((now_s - 180) * 1000, R"({"swap":{"in":1}})"), true, true},
                        Case{Event((now_s - 181) * 1000, R"({"swap":{"in":1}})"), false, false},
                        Case{Event((now_s + 1) * 1000, R"({"swap":{"in":1}})"), false, false},
                        Case{Event(now_s * 1000, "{}"), false, true},
                        Case{Event(now_s * 1000, "not json"), false, true},
                        Case{Event(now_s * 1000, ""), false, false},
                        Case{{R"({"swap":{"in":1}})", std::nullopt}, false, false}}) {
    FakeLogs logs;
    logs.replies = {std::vector<aws::LogEvent>{c.ev}};
    metricpool::Pool pool({1, 360s, nullptr});
    // Interval 1 and two ticks make two polls: the first gets the document, and the start time of
    // the second shows whether it was counted as read.
    RunPoller(&logs, 1, 2, &pool, clock);
    EXPECT_EQ(pool.Sample().Points->size(), c.used ? 1u : 0u) << c.ev.Message.value_or("-");
    ASSERT_EQ(logs.inputs.size(), 2u);
    // A document that passed the time checks is not asked for again.
    EXPECT_EQ(logs.inputs[1].StartTime, c.passed_time_checks ? *c.ev.Timestamp + 1 : now_s * 1000);
  }
}

}  // namespace
}  // namespace qx::metricagent
