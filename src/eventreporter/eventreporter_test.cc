#include "eventreporter/eventreporter.h"

#include <mutex>
#include <vector>

#include "gtest/gtest.h"
#include "rt/task.h"
#include "testbed/child.h"

namespace qx::eventreporter {
namespace {

using namespace std::chrono_literals;

class FakeClient : public EventClient {
 public:
  rt::Error Create(const api_client::Event& e) override {
    std::lock_guard<std::mutex> l(mu);
    sent.push_back(e.Message);
    return rt::Error();
  }
  std::vector<std::string> Sent() {
    std::lock_guard<std::mutex> l(mu);
    return sent;
  }
  std::mutex mu;
  std::vector<std::string> sent;
};

api_client::Event Ev(std::string type, std::string msg) {
  api_client::Event e;
  e.Type = std::move(type);
  e.Message = std::move(msg);
  return e;
}

class Reporter {
 public:
  Reporter() : events(40), ticks(0), done(0) {
    rt::Go("reporter", [this] { ReportEvents(client, events, ticks, 3600s, done); });
  }
  // A tick at `t`, handled completely when this returns: the same tick
  // again finds nothing pending, and it is taken only after the first.
  void Tick(ts::TimePoint t) {
    ticks.Send(t);
    ticks.Send(t);
  }
  // Waits until the reporter has taken every queued event; it handles each
  // before it takes the next tick.
  void Flush() {
    ASSERT_TRUE(testbed::WaitUntil([&] { return events.Len() == 0; }, 10s, 1ms));
  }
  void Stop() {
    ticks.Close();
    done.Recv();
  }
  FakeClient client;
  rt::Chan<api_client::Event> events;
  rt::Chan<ts::TimePoint> ticks;
  rt::Chan<bool> done;
};

TEST(ReportEvents, CoalescesCommonTypesPerTick) {
  testing::ResetCommonTypes();
  RegisterCommonEventType("Database Connection Error");
  Reporter r;
  auto t0 = std::chrono::system_clock::now();
  EXPECT_TRUE(SendEvent(r.events, Ev("Database Connection Error", "first")));
  EXPECT_TRUE(SendEvent(r.events, Ev("Database Connection Error", "second")));
  EXPECT_TRUE(SendEvent(r.events, Ev("Agent Startup", "now")));  // not common: at once
  r.Flush();
  EXPECT_TRUE(testbed::WaitUntil([&] { return r.client.Sent().size() == 1; }, 10s));
  EXPECT_EQ(r.client.Sent(), (std::vector<std::string>{"now"}));
  r.Tick(t0);
  EXPECT_EQ(r.client.Sent(), (std::vector<std::string>{"now", "second"}));
  // Ten minutes later: inside the resend period, dropped.
  SendEvent(r.events, Ev("Database Connection Error", "dropped"));
  r.Flush();
  r.Tick(t0 + 10min);
  // More than an hour after the last send: sent.
  SendEvent(r.events, Ev("Database Connection Error", "later"));
  r.Flush();
  r.Tick(t0 + 3601s);
  // Pending at shutdown inside the period: flushed anyway.
  SendEvent(r.events, Ev("Database Connection Error", "flushed"));
  r.Flush();
  r.Stop();
  EXPECT_EQ(r.client.Sent(), (std::vector<std::string>{"now", "second", "later", "flushed"}));
}

TEST(ReportEvents, KeepsTickingAfterEventsClose) {
  testing::ResetCommonTypes();
  Reporter r;
  r.events.Close();
  r.Tick(std::chrono::system_clock::now());
  r.Tick(std::chrono::system_clock::now());
  r.Stop();  // returns only now, when the ticks end
  EXPECT_TRUE(r.client.Sent().empty());
}

TEST(SendEvent, NeverBlocks) {
  rt::Chan<api_client::Event> full(1);
  EXPECT_TRUE(SendEvent(full, Ev("x", "1")));
  EXPECT_FALSE(SendEvent(full, Ev("x", "2")));
  EXPECT_FALSE(SendEvent(rt::Chan<api_client::Event>(), Ev("x", "3")));
}

}  // namespace
}  // namespace qx::eventreporter
