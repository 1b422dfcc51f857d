/*
 * Checks tag filtering, change detection, the read loop and both monitors without reaching AWS.
 * FakeReader supplies scripted replies, FakeBackend records what would be sent, and RunLoop drives
 * syncTags on its own task with chosen tick times. The recorded calls and read counts are examined
 * after that task has ended, so the fakes need no lock. The EC2 test goes further and runs the
 * real reader against a fake AWS endpoint.
 */
#include "aws/tags/tags.h"

#include <deque>

#include "aws/fake_aws.h"
#include "gtest/gtest.h"
#include "rt/task.h"
#include "testbed/log_lines.h"

namespace qx::tags {
namespace {

using namespace std::chrono_literals;

struct Call {
  uint64_t host;
  std::string body;
};

// Turns each call into text so tests can compare strings: additions get a "tags:" prefix,
// properties are dumped as JSON. The empty Reply has no error and no response, which the loop
// treats as a success.
class FakeBackend : public TagsBackend {
 public:
  std::vector<Call> calls;
  api_client::Reply ModifyTags(uint64_t host, const api_client::TagsPayload& tags) override {
    std::string body;
    for (const auto& t : tags.Additions) body += t.Key + "=" + t.Value + ";";
    calls.push_back({host, "tags:" + body});
    return {};
  }
  api_client::Reply ModifyProperties(uint64_t host, const nlohmann::ordered_json& p) override {
    calls.push_back({host, p.dump()});
    return {};
  }
};

// Hands out `replies` in order and keeps repeating the last one. At least one reply must be set
// before the first read, because front() on an empty deque is undefined.
class FakeReader : public aws::TagReader {
 public:
  std::deque<rt::Result<std::vector<aws::ResourceTag>>> replies;
  int reads = 0;
  rt::Result<std::vector<aws::ResourceTag>> ReadTags() override {
    ++reads;
    // A copy, since pop_front would leave a reference to the front element dangling.
    auto r = replies.front();
    if (replies.size() > 1) replies.pop_front();
    return r;
  }
};

// "my db" holds a blank, so this list yields two valid tags and one skipped.
const std::vector<aws::ResourceTag> kTags = {
    {"env", "prod"}, {"Name", "my db"}, {"team", "db-ops"}};

class TagsTest : public ::testing::Test {
 protected:
  void SetUp() override { log::SetSink(lines_); }
  void TearDown() override { log::SetSink(log::StderrSink()); }
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const std::string& l : lines_->Take()) {
      // Drop the time stamp and the level tag's pid.
      size_t at = l.find("] pid[");
      // "] pid[" is six characters long, so the search starts at the pid and finds the bracket
      // that closes it. The text then begins two characters later: "...] pid[42] hello" becomes
      // "hello".
      size_t msg = at == std::string::npos ? 0 : l.find("] ", at + 6);
      std::string text = msg == std::string::npos ? l : l.substr(msg + 2);
      while (!text.empty() && text.back() == '\n') text.pop_back();
      out.push_back(text);
    }
    return out;
  }
  bool Logged(const std::string& text) {
    for (const std::string& l : Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::shared_ptr<testbed::LogLines> lines_ = std::make_shared<testbed::LogLines>();
};

// Six of the seven tags break a rule: an empty value, a blank, '/', '+' and '=' in the value, and
// an empty key. The last one uses all five permitted punctuation characters in its key.
TEST_F(TagsTest, ParseSkipsBadTags) {
  std::vector<aws::ResourceTag> in = {{"a", ""},    {"a", "b c"}, {"a", "b/c"},      {"a", "b+c"},
                                      {"a", "b=c"}, {"", "x"},    {"k.1:_#-", "V-2"}};
  TagPayload merge = parseAWSTags(in, "merge");
  ASSERT_EQ(merge.merge.Additions.size(), 1u);
  EXPECT_EQ(merge.merge.Additions[0].Key, "k.1:_#-");
  EXPECT_TRUE(merge.mirror.empty());
  std::vector<std::string> lines = Lines();
  EXPECT_EQ(lines.front(), "tag a= skipped");
  EXPECT_EQ(lines.back(), "total tag(s) skipped:6");
  EXPECT_EQ(parseAWSTags(in, "mirror").mirror, (std::vector<std::string>{"k.1:_#-=V-2"}));
}

TEST(EqualTagPayloadTest, OrderCounts) {
  std::vector<aws::ResourceTag> ab = {{"a", "1"}, {"b", "2"}}, ba = {{"b", "2"}, {"a", "1"}};
  for (std::string mode : {"merge", "mirror"}) {
    EXPECT_TRUE(equalTagPayload(parseAWSTags(ab, mode), parseAWSTags(ab, mode), mode));
    EXPECT_FALSE(equalTagPayload(parseAWSTags(ab, mode), parseAWSTags(ba, mode), mode));
    // A shorter list must differ as well; in merge mode the size test catches this before elements
    // are indexed.
    EXPECT_FALSE(equalTagPayload(parseAWSTags(ab, mode), parseAWSTags({{"a", "1"}}, mode), mode));
  }
}

// Runs the loop over ticks at `start` + each offset, the clock at `start`.
void RunLoop(FakeReader& reader, FakeBackend& backend, const std::string& mode,
             rt::Duration interval, const std::vector<uint32_t>& offsets, bool rds = true) {
  // The clock handed to the loop stays at this value, so the first due time is exactly start +
  // interval and the offsets alone decide which ticks are read.
  const ts::Ts start = 1700000000;
  rt::Chan<polytick::Time> ticks(0);
  rt::Chan<int> done(0);
  rt::Go("syncTags", [&] {
    syncTags(18, ticks, backend, reader, mode, interval, rds, [start] { return start; });
    done.Close();
  });
  for (uint32_t off : offsets) {
    bool ended = false;
    // The loop may already have returned, leaving nobody to receive. A plain send could then wait
    // forever, so each attempt is limited to 20ms and followed by a look at `done`.
    while (!ended && !ticks.SendFor(start.Add(off).Time(), 20ms)) {
      ended = done.TryRecv().status == rt::RecvStatus::kClosed;  // the loop gave up
    }
    if (ended) break;
  }
  // Closing the channel makes Recv return nothing, which ends a loop that is still running.
  // Waiting for `done` matters because the task captures this function's locals by reference.
  ticks.Close();
  ASSERT_EQ(done.RecvFor(5s).status, rt::RecvStatus::kClosed);
}

TEST_F(TagsTest, ReadsEveryIntervalAndSendsChanges) {
  FakeReader reader;
  reader.replies = {kTags, kTags,
                    std::vector<aws::ResourceTag>{{"team", "db-ops"}, {"env", "prod"}}};
  FakeBackend backend;
  // The first read is due at 5 and each read moves the due time by 5, so ticks 6, 9 and 14 are
  // dropped. The read at 10 returns the same tags and sends nothing; the one at 15 has the same
  // tags in another order and is sent again.
  RunLoop(reader, backend, "mirror", 5s, {1, 2, 3, 4, 5, 6, 9, 10, 14, 15});
  EXPECT_EQ(reader.reads, 3);  // at 5, 10 and 15
  ASSERT_EQ(backend.calls.size(), 2u);
  EXPECT_EQ(backend.calls[0].host, 18u);
  EXPECT_EQ(backend.calls[0].body, R"({"Tags":["env=prod","team=db-ops"]})");
  EXPECT_EQ(backend.calls[1].body, R"({"Tags":["team=db-ops","env=prod"]})");
  EXPECT_TRUE(Logged("tag Name=my db skipped"));

  FakeReader once;
  once.replies = {kTags};
  FakeBackend merged;
  // With an interval of 0 the tick at offset 0 is already due, and the loop returns after that one
  // good read.
  RunLoop(once, merged, "merge", 0s, {0, 1, 2});
  EXPECT_EQ(once.reads, 1);
  ASSERT_EQ(merged.calls.size(), 1u);
  EXPECT_EQ(merged.calls[0].body, "tags:env=prod;team=db-ops;");
}

TEST_F(TagsTest, ThreeFailuresInARowStopTheLoop) {
  rt::Error notfound =
      aws::NewAPIError({"DBInstanceNotFound", "DBInstance mydb not found", 404, "r"});
  FakeReader reader;
  // Two failures, then a success that clears the count, then three failures that stop the loop at
  // the sixth read. The seventh reply is there to show that it is not fetched.
  reader.replies = {notfound, notfound, kTags, notfound, notfound, notfound, kTags};
  FakeBackend backend;
  RunLoop(reader, backend, "merge", 1s, {1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(reader.reads, 6);
  EXPECT_EQ(backend.calls.size(), 1u);
  std::vector<std::string> lines = Lines();
  EXPECT_EQ(lines.back(), "Maximum error reattempts reached[3]. Exiting.");
  // The code appears twice because RDS not-found errors are logged with the code ahead of a
  // message that already begins with it.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "DBInstanceNotFound DBInstanceNotFound: DBInstance mydb not found\n\tstatus "
                      "code: 404, request id: r"),
            lines.end());
}

TEST_F(TagsTest, RDSResourceNames) {
  EXPECT_EQ(rdsResourceName({"us-east-1", "mydb", "AWS/RDS", false}, "123456789012"),
            "arn:aws:rds:us-east-1:123456789012:db:mydb");
  EXPECT_EQ(rdsResourceName({"us-east-1", "mycl", "AWS/RDS", true}, "123456789012"),
            "arn:aws:rds:us-east-1:123456789012:cluster:mycl");
  EXPECT_EQ(rdsResourceName({"cn-north-1", "a", "AWS/RDS", false}, "1"),
            "arn:aws-cn:rds:cn-north-1:1:db:a");
  EXPECT_EQ(rdsResourceName({"us-gov-west-1", "a", "AWS/RDS", false}, "1"),
            "arn:aws-us-gov:rds:us-gov-west-1:1:db:a");
}

// Covers the two lookups in order. A bare IP address yields no instance identifier, so the first
// call fails before the account hook is asked; the second host name is accepted and the failing
// hook is reached. Neither call enters the loop, so no tick is needed.
TEST_F(TagsTest, RDSSetUpFailures) {
  RDSTagDeps deps;
  deps.resolver = [](const std::string& n) { return rt::Result<std::string>(n); };
  deps.account = [](const std::string&) -> rt::Result<std::string> {
    return aws::NewAPIError({"InvalidClientTokenId", "bad token", 403, "r"});
  };
  auto feature = std::make_shared<features::Feature>("Cloud Tags", "x");
  MonitorRDSTags(1, rt::Chan<polytick::Time>(), std::make_shared<FakeBackend>(),
                 {{"host", "127.0.0.1"}}, "merge", 5s, feature, deps);
  EXPECT_EQ(feature->state(), features::ServiceState::kFailed);
  EXPECT_EQ(feature->extra(),
            "Cloud tags enabled but failed to initialize: host \"127.0.0.1\" in unrecognized "
            "domain and creds[awsRDSInstanceId]=\"\": InstanceIdentifier is blank");
  feature = std::make_shared<features::Feature>("Cloud Tags", "x");
  MonitorRDSTags(1, rt::Chan<polytick::Time>(), std::make_shared<FakeBackend>(),
                 {{"host", "mydb.abc.us-east-1.rds.amazonaws.com"}}, "merge", 5s, feature, deps);
  EXPECT_EQ(
      feature->extra(),
      "Cloud tags enabled but failed to initialize: InvalidClientTokenId: bad token\n\tstatus "
      "code: 403, request id: r");
}

TEST_F(TagsTest, EC2LoopAgainstTheFake) {
  aws::FakeAWS fake(
      {{"replies",
        {{"DescribeTags",
          {"<DescribeTagsResponse><tagSet><item><key>env</key><value>prod</value></item>"
           "</tagSet></DescribeTagsResponse>"}}}},
       {"imds",
        {{"token", true},
         {"paths",
          {{"meta-data/instance-id", "i-0abc"},
           {"dynamic/instance-identity/document",
            R"({"instanceId":"i-0abc","region":"eu-west-3"})"}}}}}});
  ASSERT_TRUE(fake.ready());
  testbed::TempDir home;
  aws::ScopedEnv env;
  aws::UseFakeAWS(&env, fake, home.path());
  auto backend = std::make_shared<FakeBackend>();
  rt::Chan<polytick::Time> ticks(0);
  rt::Chan<int> done(0);
  rt::Go("MonitorEC2Tags", [&] {
    MonitorEC2Tags(7, ticks, backend, "mirror", 0s);
    done.Close();
  });
  // Stamped one second ahead because the loop takes its start time after the identity lookup and
  // drops ticks earlier than that.
  ticks.Send(std::chrono::system_clock::now() + 1s);
  ASSERT_EQ(done.RecvFor(10s).status, rt::RecvStatus::kClosed);
  ASSERT_EQ(backend->calls.size(), 1u);
  EXPECT_EQ(backend->calls[0].body, R"({"Tags":["env=prod"]})");
  int describe = 0;
  for (const auto& r : fake.Requests()) {
    if (r.value("operation", "") != "DescribeTags") continue;
    ++describe;
    EXPECT_TRUE(r["signature_ok"].get<bool>());
    // The region in the signature scope must be the one from the identity document, as must the
    // instance ID in the filter below.
    EXPECT_NE(r["headers"]["authorization"].get<std::string>().find("/eu-west-3/ec2/"),
              std::string::npos);
    EXPECT_EQ(r["params"]["Filter.1.Value.1"], "i-0abc");
  }
  EXPECT_EQ(describe, 1);
}

}  // namespace
}  // namespace qx::tags
