/*
 * Tests the sample decoder against a Go program that writes real gob streams. The fixture builds
 * that program once, opens a link whose reader decodes samples in a loop, and passes each sample,
 * or the error that ended the stream, through a channel to the test. A test runs the peer in one
 * of its modes and then takes items with Next in the order they were decoded.
 */
#include "common/query_sample_gob.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <variant>

#include "common/link.h"
#include "testbed/child.h"

namespace qx::common {
namespace {

using namespace std::chrono_literals;
using api_client::QuerySample;

constexpr auto kWait = 30s;

// What the Go peer's sample(i) holds, in the agent's terms.
QuerySample Expected(int i) {
  QuerySample s;
  // The top bit is set, so the value does not fit a signed 64-bit integer and shows that the full
  // unsigned range survives.
  s.Query = 0xfedcba9876543210ull + i;
  s.Database = "db" + std::to_string(i);
  s.User = "alice";
  s.Origin = "10.0.0.1:5432";
  s.ApplicationName = "psql";
  s.Host = 123;
  s.Ts = 1700000000u + i;
  s.Latency = 0.25;
  // The last byte is not valid UTF-8, so this checks that query text passes through as raw bytes.
  s.Text = std::string("SELECT 1\xff");
  s.Truncated = true;
  s.SampleError = "boom";
  s.SampleWarnings = 4;
  s.ConnectionId = "c" + std::to_string(i);
  s.Internal = {{"k", "v"}};
  s.TextEmptyReason = "none";
  // Odd samples carry the optional parts and even ones leave them absent. Three samples, 0 to 2,
  // thus put a sample without them right after one that has them, which would expose values left
  // over from sample 1.
  if (i % 2 == 1) {
    s.FailedRules = std::vector<api_client::RuleResult>{{"r1", "m1"}, {"r2", ""}};
    s.ExplainError = api_client::ExplainError{-3, "E", "no plan"};
  }
  return s;
}

// Compares member by member so that a failure names the field. The ASSERT checks guard the
// dereferences and indexing below them; they leave only this helper, and the calling test goes on.
void ExpectSame(const QuerySample& got, const QuerySample& want) {
  EXPECT_EQ(got.Query, want.Query);
  EXPECT_EQ(got.Database, want.Database);
  EXPECT_EQ(got.User, want.User);
  EXPECT_EQ(got.Origin, want.Origin);
  EXPECT_EQ(got.ApplicationName, want.ApplicationName);
  EXPECT_EQ(got.Host, want.Host);
  EXPECT_EQ(static_cast<uint32_t>(got.Ts), static_cast<uint32_t>(want.Ts));
  EXPECT_EQ(got.Latency, want.Latency);
  EXPECT_EQ(got.Text, want.Text);
  EXPECT_EQ(got.Truncated, want.Truncated);
  EXPECT_EQ(got.SampleError, want.SampleError);
  EXPECT_EQ(got.SampleWarnings, want.SampleWarnings);
  EXPECT_EQ(got.Plan, want.Plan);
  ASSERT_EQ(got.FailedRules.has_value(), want.FailedRules.has_value());
  if (want.FailedRules) {
    ASSERT_EQ(got.FailedRules->size(), want.FailedRules->size());
    for (size_t i = 0; i < want.FailedRules->size(); ++i) {
      EXPECT_EQ((*got.FailedRules)[i].Id, (*want.FailedRules)[i].Id);
      EXPECT_EQ((*got.FailedRules)[i].Message, (*want.FailedRules)[i].Message);
    }
  }
  ASSERT_EQ(got.ExplainError.has_value(), want.ExplainError.has_value());
  if (want.ExplainError) {
    EXPECT_EQ(got.ExplainError->Code, want.ExplainError->Code);
    EXPECT_EQ(got.ExplainError->CodeStr, want.ExplainError->CodeStr);
    EXPECT_EQ(got.ExplainError->Message, want.ExplainError->Message);
  }
  EXPECT_EQ(got.ConnectionId, want.ConnectionId);
  EXPECT_EQ(got.Internal, want.Internal);
  EXPECT_EQ(got.TextEmptyReason, want.TextEmptyReason);
}

// The Go peer sends sample streams over a link whose one function decodes
// them, as the agent's sample reader does.
class GoSamples : public ::testing::Test {
 protected:
  using Item =
      std::variant<QuerySample, std::string>;  // a sample, or the error that ended the stream

  // Runs once for the whole suite, so the tests share a single build of the peer. The output of
  // the build is shown only if it fails.
  static void SetUpTestSuite() {
    build_ = new testbed::TempDir();
    std::string out;
    int rc = testbed::BuildGoProgram(std::string(QX_LINK_TESTDATA) + "/sniffer.go", build_->path(),
                                     "sniffer", &out);
    ASSERT_EQ(rc, 0) << out;
  }
  static void TearDownTestSuite() { delete build_; }

  // Starts the link with a fresh socket path for each test. The reader captures the channel and
  // not the fixture, and ends with CommFuncRestart after an error, so a later peer can be served
  // by a new decoder.
  void SetUp() override {
    path_ = dir_.path() + "/qx_1/ipc";
    CommFunc reader = [items = items_](const std::shared_ptr<Conn>& conn, rt::Chan<bool>) {
      QuerySampleDecoder dec(conn);
      for (;;) {
        // Declared inside the loop because the sample is moved into the channel at the end of each
        // round.
        QuerySample s;
        if (rt::Error err = dec.Decode(&s)) {
          items.Send(err.message());
          return CommFuncRestart;
        }
        items.Send(std::move(s));
      }
    };
    link_ = ConnectAgents(path_, "", nullptr, {reader});
    struct stat st {};
    // The peer is a separate process that needs the path, so no test body runs until it exists.
    ASSERT_TRUE(testbed::WaitUntil([&] { return ::stat(path_.c_str(), &st) == 0; }, kWait));
  }
  // Asks the link to stop and waits for its completion channel to close, before the fixture's
  // members are destroyed.
  void TearDown() override {
    link_.exitRequest.Close();
    EXPECT_EQ(link_.exitCompleted.RecvFor(kWait).status, rt::RecvStatus::kClosed);
  }

  void RunPeer(const std::vector<std::string>& args) {
    std::vector<std::string> argv{build_->path() + "/sniffer"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    ASSERT_EQ(testbed::RunProgram(argv, &out), 0) << out;
  }
  // A timeout becomes a string item, so a missing sample fails the type check with a readable
  // message instead of blocking the test.
  Item Next() {
    auto r = items_.RecvFor(kWait);
    return r.ok() ? *r.value : Item("(nothing arrived)");
  }

  static testbed::TempDir* build_;
  testbed::TempDir dir_;
  std::string path_;
  rt::Chan<Item> items_{64};
  LinkChannels link_;
};
testbed::TempDir* GoSamples::build_ = nullptr;

TEST_F(GoSamples, ArriveFieldForFieldWithUnknownFieldsSkipped) {
  RunPeer({"send", path_, "3"});
  for (int i = 0; i < 3; ++i) {
    Item it = Next();
    // The string is fetched only when the assertion fails, which is when the item holds one.
    ASSERT_TRUE(std::holds_alternative<QuerySample>(it)) << std::get<std::string>(it);
    ExpectSame(std::get<QuerySample>(it), Expected(i));
  }
  EXPECT_EQ(std::get<std::string>(Next()), "EOF");  // the peer hung up between records

  // The next peer starts a new stream with its own type definitions.
  RunPeer({"send", path_, "1"});
  Item it = Next();
  ASSERT_TRUE(std::holds_alternative<QuerySample>(it));
  ExpectSame(std::get<QuerySample>(it), Expected(0));
}

// The peer's one whole record is still delivered; the cut one gives "unexpected EOF", unlike the
// plain "EOF" of a stream that ends between records.
TEST_F(GoSamples, TruncatedMessageEndsTheStream) {
  RunPeer({"truncated", path_});
  Item it = Next();
  ASSERT_TRUE(std::holds_alternative<QuerySample>(it));
  ExpectSame(std::get<QuerySample>(it), Expected(0));
  EXPECT_EQ(std::get<std::string>(Next()), "unexpected EOF");
}

// The refusal is the first item to arrive, so no partly filled sample is handed on before it.
TEST_F(GoSamples, ConcretePlanIsRefused) {
  RunPeer({"plan", path_});
  EXPECT_EQ(std::get<std::string>(Next()),
            "gob: name not registered for interface: \"main.PlanText\"");
}

}  // namespace
}  // namespace qx::common
