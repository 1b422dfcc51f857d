#include "sendstuff/sendstuff.h"

#include <mutex>
#include <vector>

#include "checkin/checkin.h"
#include "gtest/gtest.h"
#include "rt/task.h"
#include "testbed/child.h"

namespace qx::sendstuff {
namespace {

using namespace std::chrono_literals;

class FakeVars : public VarsClient {
 public:
  rt::Error ReportVariables(uint64_t, const Vars& vars, int* code, std::string* status) override {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back(vars);
    *code = next_code;
    *status = std::to_string(next_code) + " No Content";
    return rt::Error();
  }
  size_t Calls() {
    std::lock_guard<std::mutex> l(mu);
    return calls.size();
  }
  std::mutex mu;
  std::vector<Vars> calls;
  int next_code = 200;
};

// A manual ticker whose base ticks the test feeds one at a time.
struct Harness {
  rt::Chan<polytick::Time> feed{0};
  polytick::Ticker ticker = polytick::NewManual(feed);
  rt::Chan<Vars> vars = NewVarsCh();
  FakeVars client;
  rt::WaitGroup wg;
  void Start() {
    wg.Add(1);
    rt::Go("vars", [this] {
      SendVarsToAPI(vars, client, 3, ticker,
                    [] { return 0; });  // re-arm: period 300, first tick 5 later
      wg.Done();
    });
    ASSERT_TRUE(testbed::WaitUntil([&] { return ticker.IsSubscribed("SendVarsToAPI"); }, 10s));
  }
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) feed.Send(std::chrono::system_clock::now());
  }
  // Sends a map and waits until the sender has taken it (it re-arms its
  // schedule before it takes anything else).
  void Offer(Vars v) {
    vars.Send(std::move(v));
    ASSERT_TRUE(testbed::WaitUntil([&] { return vars.Len() == 0; }, 10s, 1ms));
    rt::Sleep(20ms);
  }
  bool CallsBecome(size_t n) {
    return testbed::WaitUntil([&] { return client.Calls() == n; }, 10s, 1ms);
  }
};

TEST(SendVarsToAPI, BurstIsSentOnceAfterTheQuietTime) {
  checkin::testing::Reset();
  Harness h;
  h.Start();
  h.Offer({{"work_mem", "4MB"}});
  h.Offer({{"work_mem", "8MB"}, {"shared_buffers", "128MB"}});
  h.Ticks(4);
  rt::Sleep(50ms);
  EXPECT_EQ(h.client.Calls(), 0u);
  h.Ticks(1);  // the 5th base tick after the last re-arm
  ASSERT_TRUE(h.CallsBecome(1));
  EXPECT_EQ(h.client.calls[0], (Vars{{"shared_buffers", "128MB"}, {"work_mem", "8MB"}}));
  h.Ticks(400);  // paused again: nothing more
  rt::Sleep(50ms);
  EXPECT_EQ(h.client.Calls(), 1u);
  h.vars.Close();  // nothing pending: returns
  h.wg.Wait();
  EXPECT_EQ(checkin::testing::Entry("SendVarsToAPI").Status, "ExitedOK");
}

TEST(SendVarsToAPI, Non200IsAFailureAndRetried) {
  checkin::testing::Reset();
  Harness h;
  h.Start();
  h.client.next_code = 204;
  h.Offer({{"a", "1"}});
  h.Ticks(5);
  ASSERT_TRUE(h.CallsBecome(1));
  ASSERT_TRUE(testbed::WaitUntil(
      [] { return checkin::testing::Entry("SendVarsToAPI").Status == "Error"; }, 10s));
  {
    std::lock_guard<std::mutex> l(h.client.mu);
    h.client.next_code = 200;
  }
  h.Ticks(300);  // the next attempt after the period
  ASSERT_TRUE(h.CallsBecome(2));
  ASSERT_TRUE(testbed::WaitUntil(
      [] { return checkin::testing::Entry("SendVarsToAPI").Status == "OK"; }, 10s));
  h.ticker.Stop();
  h.wg.Wait();
}

}  // namespace
}  // namespace qx::sendstuff
