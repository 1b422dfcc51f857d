#include "qx_pgsql_metrics/slowlog/driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"
#include "testbed/log_lines.h"

namespace qx::main {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

ts::TimePoint At(int64_t second) { return ts::TimePoint(std::chrono::seconds(second)); }

parser::EventRef Event(int64_t second) {
  auto e = std::make_shared<parser::QueryEvent>();
  e->id = 1;
  e->text = "SELECT 1";
  e->duration = std::chrono::milliseconds(1);
  e->timestamp = e->completionTs = At(second);
  return e;
}

struct Outcome {
  std::vector<std::pair<uint32_t, double>> samples;  // stamp, total count
  std::string log;
  std::string checkin;
};

// Runs the driver over events of the given seconds; `walls` are the wall
// clock's answers, in order of asking.
Outcome Drive(const std::vector<int64_t>& seconds, const rt::Chan<bool>& reset,
              std::deque<int64_t> walls = {}) {
  auto logs = std::make_shared<testbed::LogLines>();
  log::SetSink(logs);
  rt::Chan<parser::EventRef> events(seconds.size() + 1);
  for (int64_t s : seconds) events.Send(Event(s));
  events.Close();
  rt::Chan<telemetry::Sample> metrics(100);
  std::mutex mu;
  auto now = [&] {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_FALSE(walls.empty()) << "the wall clock was asked once too often";
    if (walls.empty()) return At(0);
    int64_t w = walls.front();
    walls.pop_front();
    return At(w);
  };
  auto state = checkin::Start("sampleMetricsSL-test");
  sampleMetricsSL(events, metrics, {}, reset, *state, {}, now);
  metrics.Close();
  Outcome r;
  while (auto s = metrics.Recv()) {
    r.samples.emplace_back(uint32_t{s->Timestamp}, s->Points->at("host.totals.queries.tput").Value);
  }
  for (const auto& l : logs->Take()) r.log += l;
  log::SetSink(log::StderrSink());
  r.checkin = state->Get();
  EXPECT_TRUE(walls.empty()) << walls.size() << " wall clock answers left";
  return r;
}

TEST(DriverTest, FlushesEachSecondOfTheLogsOwnClock) {
  // The first event only sets the clock; each new second flushes the one
  // before, stamped with the new second; the end flushes the last second.
  Outcome r = Drive({100, 100, 101, 101, 101, 103}, {});
  EXPECT_THAT(r.samples, ElementsAre(Pair(101, 2), Pair(103, 3), Pair(104, 1)));
  EXPECT_EQ(r.checkin, "OK");
}

TEST(DriverTest, ClockGoingBackIsReportedAndIgnored) {
  Outcome r = Drive({100, 99, 100, 101}, {});
  // The event of second 99 still counts, in second 100.
  EXPECT_THAT(r.samples, ElementsAre(Pair(101, 3), Pair(102, 1)));
  EXPECT_THAT(r.log, HasSubstr("[WARN]"));
  EXPECT_THAT(r.log, HasSubstr("sampleMetricsSL: ts decreased from 100 to 99"));
}

TEST(DriverTest, LateEventsAskForAResetEveryTenthWallSecond) {
  rt::Chan<bool> reset(1);
  std::vector<int64_t> seconds;
  std::deque<int64_t> walls;
  seconds.push_back(1000);  // sets the clock, asks nothing
  for (int64_t s = 1001; s <= 1009; ++s) {
    seconds.push_back(s);
    walls.push_back(s + 4000);  // nine late seconds
  }
  seconds.push_back(1010);
  walls.push_back(5009);  // the same wall second again: not counted
  seconds.push_back(1011);
  walls.push_back(5010);  // the tenth: a reset ...
  walls.push_back(5010);  // ... with the lateness measured again
  seconds.push_back(1012);
  walls.push_back(1013);  // on time: the count starts again
  for (int64_t s = 1013; s <= 1021; ++s) {
    seconds.push_back(s);
    walls.push_back(s + 4000);  // nine more: no reset
  }
  Outcome r = Drive(seconds, reset, walls);
  EXPECT_EQ(reset.TryRecv().value, true);
  EXPECT_EQ(reset.TryRecv().status, rt::RecvStatus::kEmpty);
  const std::string want = "slowlog delayed 1h6m39s; resetting read pointer";
  size_t first = r.log.find(want);
  EXPECT_NE(first, std::string::npos) << r.log;
  EXPECT_EQ(r.log.find("resetting read pointer", first + want.size()), std::string::npos);
  EXPECT_EQ(r.checkin, "Error");
}

}  // namespace
}  // namespace qx::main
