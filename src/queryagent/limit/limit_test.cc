/*
 * Drives the limiter with hand-picked Unix seconds, so each test decides which checks share a
 * minute. Results show what was let through, and the captured debug lines tell the two refusals
 * apart: an exhausted counter logs, a repeated query does not.
 */
#include "queryagent/limit/limit.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "queryagent/filter/record.h"
#include "testbed/log_lines.h"

namespace qx::limit {
namespace {

using filter::kAudit;
using filter::kImportant;
using filter::kRateLimited;
using filter::kSample;

// The time of a check at Unix second s.
ts::TimePoint At(ts::Ts s) { return s.Time(); }

// Gives each test its own line buffer as log sink. TearDown points the log back at stderr, so
// later tests do not write into it.
class LimitFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The limiter's message is a debug line, so the level must let those through before Logged()
    // can see them.
    log::SetLevel(6);
    log::SetSink(lines_);
  }
  void TearDown() override {
    log::SetSink(log::StderrSink());
    log::SetLevel(4);
  }
  // The debug lines written since the last call.
  std::vector<std::string> Logged() {
    std::vector<std::string> out;
    for (const std::string& line : lines_->Take()) {
      // Cuts from the message to the end of its line, so whatever the logger puts in front does
      // not matter. Without a newline the rest of the string is taken.
      size_t at = line.find("rate limiting");
      if (at != std::string::npos) out.push_back(line.substr(at, line.find('\n', at) - at));
    }
    return out;
  }
  std::shared_ptr<testbed::LogLines> lines_ = std::make_shared<testbed::LogLines>();
};

constexpr filter::Result kWanted = kSample | kImportant;
constexpr filter::Result kLimited = kImportant | kRateLimited;

TEST_F(LimitFilterTest, OnePerMinute) {
  auto f = New(1).value();
  // Seconds 120, 130 and 179 all fall in minute 2; 180 and 181 fall in minute 3.
  EXPECT_EQ(f->Check(At(120), filter::Record(1), kWanted), kWanted);
  EXPECT_EQ(f->Check(At(130), filter::Record(2), kWanted), kLimited);
  EXPECT_EQ(Logged(), std::vector<std::string>{"rate limiting sample for 0000000000000002/query"});
  // The minute's counter is tested first, so the repeat is logged as well.
  EXPECT_EQ(f->Check(At(179), filter::Record(1), kWanted), kLimited);
  EXPECT_EQ(Logged().size(), 1u);
  // The next minute has a full counter again.
  EXPECT_EQ(f->Check(At(180), filter::Record(2), kWanted), kWanted);
  // Query 1 has had no sample in minute 3; the counter, spent by query 2, refuses it.
  EXPECT_EQ(f->Check(At(181), filter::Record(1), kWanted), kLimited);
}

TEST_F(LimitFilterTest, AQueryOncePerMinuteQuietly) {
  auto f = New(2).value();
  // Seconds 2000 to 2002 lie in minute 33, which ends at 2039; 2040 opens minute 34.
  EXPECT_EQ(f->Check(At(2000), filter::Record(80), kWanted), kWanted);
  // One sample is still left, so it is the sketch that refuses, without a log line.
  EXPECT_EQ(f->Check(At(2001), filter::Record(80), kWanted), kLimited);
  EXPECT_TRUE(Logged().empty());
  EXPECT_EQ(f->Check(At(2001), filter::Record(81), kWanted), kWanted)
      << "the repeat kept the counter";
  EXPECT_EQ(f->Check(At(2002), filter::Record(82), kWanted), kLimited);
  // The id is logged in hexadecimal, padded to 16 digits: 82 is 0x52.
  EXPECT_EQ(Logged(), std::vector<std::string>{"rate limiting sample for 0000000000000052/query"});
  EXPECT_EQ(f->Check(At(2040), filter::Record(82), kWanted), kWanted);
}

TEST_F(LimitFilterTest, OnlyImportantSamplesAreCounted) {
  auto f = New(1).value();
  // The last case carries AUDIT without IMPORTANT, which is not enough to be counted.
  for (filter::Result r : {filter::Result(), kSample, kImportant, kSample | kAudit}) {
    EXPECT_EQ(f->Check(At(60), filter::Record(1), r), r);
    EXPECT_EQ(f->Check(At(60), filter::Record(2), r), r);
  }
  // The eight checks above spent nothing from an allowance of one and recorded no query.
  EXPECT_EQ(f->Check(At(60), filter::Record(1), kWanted), kWanted);
}

// Marks as audited the events whose text says so.
struct Auditor : filter::Filter {
  filter::Result Check(ts::TimePoint, const filter::Event& e, filter::Result r) override {
    return e.Text() == "audit" ? r | kSample | kImportant | kAudit : r | kSample | kImportant;
  }
};

TEST_F(LimitFilterTest, AuditedSamplesHaveAnAllowanceOfTheirOwn) {
  // The Auditor must come first, because the limiter acts on the bits it sets.
  filter::FilterChain chain = filter::NewFilterChain(std::make_unique<Auditor>(), New(2).value());
  filter::Record audited = filter::Record(7);
  audited.text = "audit";
  const filter::Result kAudited = kSample | kImportant | kAudit;
  // The same query twice in a minute: audited samples skip the per-query rule.
  EXPECT_EQ(chain.Check(At(600), audited), kAudited);
  EXPECT_EQ(chain.Check(At(601), audited), kAudited);
  // The third audited sample exceeds the allowance of two: it loses SAMPLE but keeps IMPORTANT and
  // AUDIT.
  EXPECT_EQ(chain.Check(At(602), audited), kImportant | kAudit | kRateLimited);
  EXPECT_EQ(Logged().size(), 1u);
  // The ordinary allowance is untouched.
  EXPECT_EQ(chain.Check(At(603), filter::Record(7)), kWanted);
  EXPECT_EQ(chain.Check(At(604), filter::Record(8)), kWanted);
  // Queries 7 and 8 used up the two ordinary samples of minute 10.
  EXPECT_EQ(chain.Check(At(605), filter::Record(9)), kLimited);
}

TEST(LimitNewTest, OffAndRefusedSizes) {
  for (int64_t max : {0, -1}) {
    auto f = New(max);
    ASSERT_TRUE(f.ok());
    EXPECT_NE(dynamic_cast<filter::DummyFilter*>(f->get()), nullptr) << max;
  }
  // NewSketch refuses this size, and New hands its error on unchanged.
  auto big = New(1048589);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "NewSketch unsupported size");
}

}  // namespace
}  // namespace qx::limit
