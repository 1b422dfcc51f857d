/*
 * Drives Shutdown with a backend that delays its event and with hooks that succeed, fail, panic or
 * hang, and compares the two outcome texts. Delays shorter or longer than the limit choose between
 * a finished and a timed-out result. HandleStandardSignals ends its process, so that test runs it
 * in a child and checks the exit code and error output.
 */
#include "signals/signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "gtest/gtest.h"
#include "rt/task.h"
#include "testbed/child.h"

namespace qx::signals {
namespace {

using namespace std::chrono_literals;
using core::signals::kInterrupt;

// Its fields are written only after the delay, on the event's task, so the test reads them after a
// shutdown expected to report the event as sent.
class SlowBackend : public checkin::Backend {
 public:
  explicit SlowBackend(rt::Duration delay) : delay_(delay) {}
  rt::Error CheckIn(uint64_t, std::string_view, const api_client::AgentStatus&, Reply*) override {
    return rt::Error();
  }
  rt::Error CreateEvent(const api_client::Event& e) override {
    rt::Sleep(delay_);
    last_type = e.Type;
    last_message = e.Message;
    return rt::Error();
  }
  rt::Duration delay_;
  std::string last_type, last_message;
};

TEST(Shutdown, Outcomes) {
  // The event task may outlive a shutdown that timed out: it holds its backend.
  auto quick = std::make_shared<SlowBackend>(10ms);
  auto o = Shutdown(
      quick, 1, "qx-pgsql-metrics", "1.7.919", [](const auto&, Progress*) { return true; },
      kInterrupt, 5s);
  EXPECT_EQ(o.event, "[event:sent]");
  EXPECT_EQ(o.hook, "[extra:clean]");
  EXPECT_EQ(quick->last_type, "Agent Shutdown");
  EXPECT_EQ(quick->last_message, "qx-pgsql-metrics 1.7.919 stopped: signal received (interrupt)");

  EXPECT_EQ(Shutdown(
                quick, 1, "a", "v", [](const auto&, Progress*) { return false; }, kInterrupt, 5s)
                .hook,
            "[extra:dirty]");
  // A panic in the hook becomes an outcome text and does not reach the caller.
  EXPECT_EQ(Shutdown(
                quick, 1, "a", "v", [](const auto&, Progress*) -> bool { rt::RaisePanic("x"); },
                kInterrupt, 5s)
                .hook,
            "[extra:panic]");
  // With no hook the second text is empty, not "[extra:clean]".
  EXPECT_EQ(Shutdown(quick, 1, "a", "v", nullptr, kInterrupt, 5s).hook, "");

  // A hook stuck on a step, and an event that arrives late.
  auto slow = std::make_shared<SlowBackend>(2s);
  auto start = rt::Clock::now();
  o = Shutdown(
      slow, 1, "a", "v",
      [](const auto&, Progress* p) {
        p->Set("handleSamples");
        rt::Sleep(10s);
        return true;
      },
      kInterrupt, 300ms);
  // The event needs 2 s and the hook 10 s against a limit of 300 ms, so returning in under 2 s
  // shows that neither was waited out.
  EXPECT_LT(rt::Clock::now() - start, 2s);
  EXPECT_EQ(o.event, "[event:timeout]");
  EXPECT_EQ(o.hook, "[extra:timeout:handleSamples]");
  // This hook never calls Set, so the timeout text carries the unset reading.
  EXPECT_EQ(Shutdown(
                slow, 1, "a", "v",
                [](const auto&, Progress*) {
                  rt::Sleep(10s);
                  return true;
                },
                kInterrupt, 100ms)
                .hook,
            "[extra:timeout:<nil>]");
}

TEST(HandleStandardSignals, InterruptEndsTheProcessWithTheLastLine) {
  auto r = testbed::RunInChild([] {
    // Without the block, SIGINT's default action would kill the child before the handler starts.
    core::signals::BlockStandardSignals();
    ::kill(::getpid(), SIGINT);  // arrives before the handler: stays pending
    HandleStandardSignals(std::make_shared<SlowBackend>(1ms), 17, "qx-pgsql-metrics", "1.7.919",
                          [](const auto&, Progress* p) {
                            p->Set("ticker");
                            return true;
                          });
  });
  EXPECT_EQ(r.exit_code, 0);
  // The match starts at "] ", so whatever precedes it on the line is not compared.
  EXPECT_NE(
      r.err.find(
          "] qx-pgsql-metrics version 1.7.919 exiting on interrupt [event:sent] [extra:clean]\n"),
      std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace qx::signals
