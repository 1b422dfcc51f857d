#include "qx_pgsql_metrics/exit_hook.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "metricagent/samplelink_test_util.h"
#include "qx_pgsql_metrics/tasks.h"
#include "rt/task.h"

namespace qx::main {
namespace {

class Journal {
 public:
  void Add(std::string s) {
    std::lock_guard<std::mutex> l(mu_);
    steps_.push_back(std::move(s));
  }
  std::vector<std::string> steps() {
    std::lock_guard<std::mutex> l(mu_);
    return steps_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> steps_;
};

// An interrupt while the connection loop is still trying: the sender was
// started (its token taken), the sample pipeline was not.
TEST(ExitHook, RunsStepsInOrderAndSkipsTasksNeverStarted) {
  Journal j;
  rt::Chan<int> metrics(4);
  ExitHookDeps d;
  d.send_to_aggr_exited = NewCompletionChannel();
  d.handle_samples_exited = NewCompletionChannel();
  d.cancel_connect_to_db = rt::Chan<int>(0);
  d.exited_connect_to_db = rt::Chan<int>(0);

  // The aggregator sender: its start token is taken, it signals when the
  // metric channel closes.
  ASSERT_EQ(d.send_to_aggr_exited.Recv(), 1);
  rt::Go("sender", [&j, metrics, done = d.send_to_aggr_exited] {
    while (metrics.Recv()) {
    }
    j.Add("sender exited");
    done.Send(1);
  });
  // The connection loop: returns when cancelled; the entry then closes
  // exitedConnectToDB.
  rt::Go("connect", [&j, cancel = d.cancel_connect_to_db, exited = d.exited_connect_to_db] {
    cancel.Recv();
    j.Add("connect cancelled");
    exited.Close();
  });

  d.close_link = [&] { j.Add("link closed"); };
  d.stop_ticker = [&] { j.Add("ticker stopped"); };
  d.wait_ticker = [&] { j.Add("ticker finished"); };
  d.close_digest_queue = [&] { j.Add("digest queue closed"); };
  d.close_query_samples = [&] { j.Add("samples closed"); };
  d.close_metrics = [&] {
    j.Add("metrics closed");
    metrics.Close();
  };
  signals::Progress progress;
  EXPECT_TRUE(RunExitHook(d, &progress));
  EXPECT_EQ(progress.Text(), "exitedConnectToDB");

  auto steps = j.steps();
  auto pos = [&](const std::string& s) {
    for (size_t i = 0; i < steps.size(); ++i) {
      if (steps[i] == s) return static_cast<int>(i);
    }
    return -1;
  };
  for (const char* s : {"link closed", "ticker stopped", "ticker finished", "digest queue closed",
                        "samples closed", "metrics closed", "sender exited", "connect cancelled"}) {
    EXPECT_GE(pos(s), 0) << s;
  }
  EXPECT_LT(pos("ticker stopped"), pos("ticker finished"));
  EXPECT_LT(pos("ticker finished"), pos("digest queue closed"));
  EXPECT_LT(pos("digest queue closed"), pos("samples closed"));
  EXPECT_LT(pos("link closed"), pos("samples closed"));
  EXPECT_LT(pos("samples closed"), pos("metrics closed"));
  EXPECT_LT(pos("metrics closed"), pos("sender exited"));
  EXPECT_TRUE(d.cancel_connect_to_db.Closed());
}

TEST(ExitHook, ReportsWhatItWaitsOn) {
  ExitHookDeps d;
  d.send_to_aggr_exited = NewCompletionChannel();
  d.handle_samples_exited = NewCompletionChannel();
  d.cancel_connect_to_db = rt::Chan<int>(0);
  d.exited_connect_to_db = rt::Chan<int>(0);
  ASSERT_EQ(d.handle_samples_exited.Recv(), 1);  // the sample pipeline runs and never ends
  signals::Progress progress;
  rt::Chan<bool> done(1);
  rt::Go("hook", [&] { done.Send(RunExitHook(d, &progress)); });
  EXPECT_EQ(done.RecvFor(std::chrono::milliseconds(200)).status, rt::RecvStatus::kTimeout);
  // The progress text is read by the interrupt handler when its limit
  // passes; here it names the stuck step.
  EXPECT_EQ(progress.Text(), "handleSamples");
  d.handle_samples_exited.Close();
  EXPECT_EQ(done.RecvFor(std::chrono::milliseconds(200)).status, rt::RecvStatus::kTimeout);
  EXPECT_EQ(progress.Text(), "exitedConnectToDB");
  d.exited_connect_to_db.Close();
  EXPECT_EQ(done.RecvFor(std::chrono::seconds(10)).value, true);
  EXPECT_EQ(progress.Text(), "exitedConnectToDB");
}

// The sample pipeline ends from its input: the hook closes the query-sample
// channel only once the ticker has finished, so the sender, still draining,
// must not hold the ticker up until its drain limit runs out (it would be
// gone before what the EXPLAIN step held reached it).
TEST(ExitHook, SamplePipelineEndsWithItsInputNotItsDrainLimit) {
  metricagent::CapturedLog log;
  TaskContext ctx;
  ctx.ch.query_samples = metricagent::QuerySampleChan(16);
  ctx.ticker = polytick::New(std::chrono::seconds(1), std::chrono::seconds(1));
  ExitHookDeps d;
  d.send_to_aggr_exited = NewCompletionChannel();
  d.handle_samples_exited = NewCompletionChannel();
  d.cancel_connect_to_db = rt::Chan<int>(0);
  d.exited_connect_to_db = rt::Chan<int>(0);
  d.exited_connect_to_db.Close();
  ASSERT_EQ(d.handle_samples_exited.Recv(), 1);
  StartSamplePipeline(&ctx, /*explain=*/true, d.handle_samples_exited);
  const auto start = std::chrono::steady_clock::now();
  while (!ctx.ticker.IsSubscribed("sendQuerySamplesToAPI")) {
    ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  d.stop_ticker = [t = ctx.ticker] { t.Stop(); };
  d.wait_ticker = [t = ctx.ticker] { t.FinishCh().Recv(); };
  d.close_query_samples = [s = ctx.ch.query_samples] { s.Close(); };
  signals::Progress progress;
  const auto hook_start = std::chrono::steady_clock::now();
  EXPECT_TRUE(RunExitHook(d, &progress));
  // The sender's drain limit is 5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - hook_start, std::chrono::seconds(4));
  EXPECT_EQ(log.lines().With("Samples channel closed, exiting SendQuerySamplesToAPI").size(), 1u);
}

}  // namespace
}  // namespace qx::main
