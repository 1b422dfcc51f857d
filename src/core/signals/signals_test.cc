#include "core/signals/signals.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include <gtest/gtest.h>

#include "rt/chan.h"
#include "rt/task.h"
#include "testbed/child.h"

namespace qx::core::signals {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Another process sends `sig` to this one, as `kill -INT <pid>` would.
void KillMeFromOutside(int sig) {
  pid_t me = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::kill(me, sig);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
}

bool Pending(int sig) {
  sigset_t set;
  sigpending(&set);
  return sigismember(&set, sig) == 1;
}

// Prints each signal's name; the first one ends the process after a while,
// long enough for a duplicate delivery to show.
void PrintAndExit(const Signal& s) {
  static int calls = 0;
  std::printf("%s\n", s.String().c_str());
  std::fflush(stdout);
  if (++calls == 1) {
    rt::Sleep(milliseconds(300));
    std::fflush(nullptr);
    ::_exit(0);
  }
}

TEST(SignalsTest, KillReachesTheHandlerOnce) {
  enum Order {
    kBeforeHandler,    // sent while blocked everywhere, before the handler runs
    kAfterHandler,     // sent to a running handler
    kUnblockedThread,  // the main thread never blocked the signals
    kEarlyUnblocked,   // ... and took one before the handler ran
  };
  struct Case {
    int sig;
    Order order;
    const char* want;
  };
  const Case cases[] = {
      {SIGINT, kBeforeHandler, "interrupt\n"},     {SIGTERM, kBeforeHandler, "terminated\n"},
      {SIGINT, kAfterHandler, "interrupt\n"},      {SIGTERM, kAfterHandler, "terminated\n"},
      {SIGTERM, kUnblockedThread, "terminated\n"}, {SIGINT, kEarlyUnblocked, "interrupt\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.want << " order " << c.order);
    auto r = testbed::RunInChild([&] {
      if (c.order == kBeforeHandler || c.order == kAfterHandler) BlockStandardSignals();
      // A busy task that must not take the signal away from the handler.
      rt::Go("busy", [] {
        for (;;) rt::Sleep(milliseconds(1));
      });
      switch (c.order) {
        case kBeforeHandler:
          KillMeFromOutside(c.sig);
          testbed::WaitUntil([&] { return Pending(c.sig); }, seconds(30));
          HandleStandardSignals(PrintAndExit);
        case kEarlyUnblocked: {
          rt::Signal installed;
          rt::Go("install", [installed] {
            BlockStandardSignals();
            installed.Close();
          });
          installed.Wait();
          KillMeFromOutside(c.sig);  // taken by this thread's handler at once
          break;
        }
        default:
          break;
      }
      rt::Go("handler", [] { HandleStandardSignals(PrintAndExit); });
      if (c.order != kEarlyUnblocked) {
        rt::Sleep(milliseconds(50));
        KillMeFromOutside(c.sig);
      }
      rt::Sleep(seconds(30));
    });
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.want);
  }
}

TEST(SignalsTest, SelfInterruptQueuesAtMostOne) {
  EXPECT_FALSE(SelfInterrupt()) << "no handler installed";
  auto r = testbed::RunInChild([] {
    EXPECT_FALSE(SelfInterrupt());
    rt::Chan<Signal> entered(0);
    rt::Signal release;
    std::atomic<int> calls{0};
    rt::Go("handler", [&] {
      HandleStandardSignals([&](const Signal& s) {
        calls++;
        entered.Send(s);
        release.Wait();
      });
    });
    // True once the handler is installed; the handler then takes it.
    while (!SelfInterrupt()) rt::Sleep(milliseconds(1));
    std::printf("first %s\n", entered.Recv()->String().c_str());
    // The handler is busy: one interrupt waits, a further one is dropped.
    const bool queued = SelfInterrupt();
    const bool dropped = !SelfInterrupt();
    std::printf("%d %d\n", queued, dropped);
    release.Close();
    std::printf("second %s\n", entered.Recv()->String().c_str());
    std::printf("calls %d\n", calls.load());
    try {
      HandleStandardSignals([](const Signal&) {});
    } catch (const rt::Panic& p) {
      std::printf("panic %s\n", p.value().c_str());
    }
    std::fflush(stdout);
    ::_exit(0);
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "first interrupt\n1 1\nsecond interrupt\ncalls 2\n"
            "panic HandleStandardSignals called twice\n");
}

TEST(SignalsTest, Names) {
  EXPECT_EQ(kInterrupt.String(), "interrupt");
  EXPECT_EQ(kTerminated.String(), "terminated");
  EXPECT_EQ(Signal{SIGHUP}.String(), "signal 1");
}

}  // namespace
}  // namespace qx::core::signals
