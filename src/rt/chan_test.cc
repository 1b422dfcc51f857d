// Channel and select semantics that the long-running tasks rely on.
#include "rt/chan.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "rt/select.h"
#include "rt/task.h"

namespace qx::rt {
namespace {

using namespace std::chrono_literals;

TEST(Chan, BufferedFifoAndTrySend) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));  // full: dropped, never blocks
  EXPECT_EQ(ch.Len(), 2u);
  EXPECT_EQ(ch.Cap(), 2u);
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.TryRecv().value, 2);
  EXPECT_EQ(ch.TryRecv().status, RecvStatus::kEmpty);
}

TEST(Chan, RecvSomeTakesWhatIsReadyInOrder) {
  Chan<int> ch(4);
  std::thread producer([&] {
    for (int i = 0; i < 10; ++i) ch.Send(i);  // blocks while full
    // Close follows the last Send in the same thread, so RecvSome returns false only after the ten
    // values are read.
    ch.Close();
  });
  std::vector<int> got;
  std::vector<int> batch;
  while (ch.RecvSome(&batch, 3)) {
    EXPECT_LE(batch.size(), 3u);
    got.insert(got.end(), batch.begin(), batch.end());
    // RecvSome appends, so without the clear the size check would count earlier batches and got
    // would repeat them.
    batch.clear();
  }
  producer.join();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_TRUE(batch.empty());
}

TEST(Chan, CloseDrainsThenReportsClosed) {
  Chan<std::string> ch(3);
  ch.Send("a");
  ch.Send("b");
  ch.Close();
  EXPECT_EQ(ch.Recv(), "a");
  EXPECT_EQ(ch.RecvFor(1s).value, "b");
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_EQ(ch.TryRecv().status, RecvStatus::kClosed);
  // The buffer is empty by now, so the panic comes from the closed flag, which is tested before
  // room.
  EXPECT_THROW(ch.Send("c"), Panic);
  EXPECT_THROW(ch.TrySend("c"), Panic);
  EXPECT_THROW(ch.Close(), Panic);
}

TEST(Chan, CloseWakesBlockedReceiversAndSenders) {
  Chan<int> rx(0);
  std::atomic<int> woke{0};
  std::thread a([&] {
    if (!rx.Recv()) ++woke;
  });
  std::thread b([&] {
    if (rx.RecvFor(30s).status == RecvStatus::kClosed) ++woke;
  });
  // The pause lets both receivers reach their wait first, so Close finds them in the queue. A
  // receiver that came later would see the closed state and count as well, so the result doesn't
  // hang on timing.
  std::this_thread::sleep_for(50ms);
  rx.Close();
  a.join();
  b.join();
  EXPECT_EQ(woke.load(), 2);

  Chan<int> tx(0);
  std::atomic<bool> panicked{false};
  std::thread s([&] {
    try {
      tx.Send(1);
    } catch (const Panic& p) {
      panicked = p.value() == "send on closed channel";
    }
  });
  std::this_thread::sleep_for(50ms);
  tx.Close();
  s.join();
  EXPECT_TRUE(panicked.load());
}

TEST(Chan, SendUnlessClosedDropsInsteadOfPanicking) {
  Chan<int> ch(1);
  EXPECT_TRUE(ch.SendUnlessClosed(1));
  std::atomic<int> result{-1};
  std::thread waiting([&] { result = ch.SendUnlessClosed(2) ? 1 : 0; });  // buffer full
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(result.load(), -1);
  ch.Close();
  waiting.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(ch.SendUnlessClosed(3));
  EXPECT_EQ(ch.Recv(), 1);  // what was buffered before the close stays
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(Chan, RendezvousHandsOver) {
  Chan<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));  // nobody waiting
  std::thread r([&] { EXPECT_EQ(ch.Recv(), 7); });
  ch.Send(7);  // returns only once taken
  r.join();
  // Whichever side arrives first, the value moves straight between the two and the buffer stays
  // empty.
  EXPECT_EQ(ch.Len(), 0u);
}

TEST(Chan, DeadlinesExpire) {
  Chan<int> ch(0);
  auto start = Clock::now();
  EXPECT_EQ(ch.RecvFor(30ms).status, RecvStatus::kTimeout);
  EXPECT_FALSE(ch.SendFor(1, 30ms));
  EXPECT_GE(Clock::now() - start, 60ms);
  // A timed-out waiter leaves nothing behind: the next send still waits.
  EXPECT_FALSE(ch.TrySend(2));
  Chan<int> nil;
  EXPECT_TRUE(nil.IsNil());
  EXPECT_EQ(nil.RecvFor(10ms).status, RecvStatus::kTimeout);
  EXPECT_FALSE(nil.TrySend(1));
}

TEST(Chan, ManyProducersManyConsumersLoseNothing) {
  Chan<int> ch(8);
  constexpr int kProducers = 4, kPerProducer = 2000;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      // Producer p sends 2000 values from 2000p up, so the four ranges cover 0 to 7999 without
      // overlap, and a lost or repeated value shows in the count.
      for (int i = 0; i < kPerProducer; ++i) ch.Send(p * kPerProducer + i);
    });
  }
  std::vector<std::thread> consumers;
  for (int c = 0; c < 3; ++c) {
    consumers.emplace_back([&] {
      while (auto v = ch.Recv()) {
        sum += *v;
        ++count;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Closing only after the producers are joined keeps a Send from panicking; the consumers drain
  // the buffer and stop at nullopt.
  ch.Close();
  for (auto& t : consumers) t.join();
  const long n = kProducers * kPerProducer;
  EXPECT_EQ(count.load(), n);
  // The sum of 0 to 7999 is 8000 * 7999 / 2 = 31996000.
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

TEST(Select, PicksReadyCaseAndDefault) {
  Chan<int> a(1), b(1);
  b.Send(5);
  int got = 0;
  int idx = Select()
                .Recv(a, [&](std::optional<int> v) { got = *v; })
                .Recv(b, [&](std::optional<int> v) { got = *v; })
                .Wait();
  // Only b holds a value, so the random start can't change the result; case numbers follow the
  // order of registration.
  EXPECT_EQ(idx, 1);
  EXPECT_EQ(got, 5);
  bool def = false;
  EXPECT_EQ(Select().Recv(a).Default([&] { def = true; }).Wait(), -1);
  EXPECT_TRUE(def);
  // A send case completes when there is room.
  EXPECT_EQ(Select().Send(a, 9).Default().Wait(), 0);
  EXPECT_EQ(a.Recv(), 9);
}

TEST(Select, ClosedChannelIsAlwaysReady) {
  Chan<int> a(0);
  a.Close();
  bool closed = false;
  Select().Recv(a, [&](std::optional<int> v) { closed = !v; }).Wait();
  EXPECT_TRUE(closed);
  Chan<int> s(0);
  s.Close();
  // A send on a closed channel counts as ready and panics, so Default isn't taken.
  EXPECT_THROW(Select().Send(s, 1).Default().Wait(), Panic);
}

TEST(Select, WaitsAcrossChannelsAndTimesOut) {
  Chan<int> a(0), b(0);
  bool timed_out = false;
  EXPECT_EQ(Select().Recv(a).Recv(b).After(30ms, [&] { timed_out = true; }).Wait(), -1);
  EXPECT_TRUE(timed_out);
  // A sender on b wakes the select; a's queue is left clean.
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    b.Send(3);
  });
  int got = 0;
  int idx = Select()
                .Recv(a, [&](std::optional<int>) { got = -1; })
                .Recv(b, [&](std::optional<int> v) { got = *v; })
                .Wait();
  t.join();
  EXPECT_EQ(idx, 1);
  EXPECT_EQ(got, 3);
  EXPECT_FALSE(a.TrySend(1));  // no stale receiver left registered on a
}

TEST(Select, SendCaseMeetsBlockedReceiver) {
  Chan<int> out(0);
  std::thread r([&] { EXPECT_EQ(out.Recv(), 11); });
  // Gives r time to block in Recv; if it came later, the select would have queued its send and
  // Recv would take it from there.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Select().Send(out, 11).After(5s).Wait(), 0);
  r.join();
}

TEST(Select, NilCasesNeverFire) {
  Chan<int> nil;
  Chan<int> ready(1);
  ready.Send(1);
  // The poll order is random, so 20 rounds give the nil cases many chances to come first. Index 2
  // shows that they still count in the numbering.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(Select().Recv(nil).Send(nil, 1).Recv(ready).Wait(), 2);
    ready.Send(1);
  }
}

TEST(Select, ConcurrentSelectorsShareFairly) {
  Chan<int> a(0), b(0);
  Chan<int> done(0);
  std::atomic<int> from_a{0}, from_b{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w) {
    workers.emplace_back([&] {
      for (;;) {
        bool stop = false;
        Select()
            .Recv(a, [&](std::optional<int>) { ++from_a; })
            .Recv(b, [&](std::optional<int>) { ++from_b; })
            .Recv(done, [&](std::optional<int>) { stop = true; })
            .Wait();
        if (stop) return;
      }
    });
  }
  std::thread pa([&] {
    for (int i = 0; i < 500; ++i) a.Send(i);
  });
  std::thread pb([&] {
    for (int i = 0; i < 500; ++i) b.Send(i);
  });
  pa.join();
  pb.join();
  // Each value sent on a and b has been taken by the time the producers join, because capacity 0
  // makes Send wait for a receiver. One close then stops all three workers, since a closed channel
  // stays ready.
  done.Close();
  for (auto& w : workers) w.join();
  // The counts are final only after the workers are joined, as a callback runs after its value has
  // been handed over.
  EXPECT_EQ(from_a.load(), 500);
  EXPECT_EQ(from_b.load(), 500);
}

TEST(Signal, ClosesOnceWakesAll) {
  Signal s;
  EXPECT_FALSE(s.WaitFor(10ms));
  std::thread t([&] { s.Wait(); });
  s.Close();
  s.Close();  // idempotent
  t.join();
  EXPECT_TRUE(s.Closed());
  // A zero wait still gives true, because RecvUntil tries the channel before it looks at the
  // deadline.
  EXPECT_TRUE(s.WaitFor(0ms));
  EXPECT_EQ(s.Done().Recv(), std::nullopt);
}

TEST(WaitGroup, WaitsForAll) {
  WaitGroup wg;
  std::atomic<int> n{0};
  std::vector<std::thread> ts;
  // Add comes before the threads start, so no Done can run ahead of the count and Wait can't see
  // zero too early.
  wg.Add(4);
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      ++n;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(n.load(), 4);
  for (auto& t : ts) t.join();
}

}  // namespace
}  // namespace qx::rt
