/*
 * Runs the check-in registry and its task handles against an in-memory backend and checks what
 * gets stored, heard and sent. The registry is shared by the whole process, so the fixture empties
 * it before each test. Statuses go in through Update or a handle and are read back with Get or
 * Entry, while a listener records the changes in order. The watchdog and send-loop tests involve a
 * second task, so what they share with it is atomic or locked.
 */
#include "checkin/checkin.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "gtest/gtest.h"
#include "rt/panic.h"
#include "rt/task.h"

namespace qx::checkin {
namespace {

using namespace std::chrono_literals;

// Keeps a copy of what each call was given for the tests to inspect. SendLoop calls it from
// another task, hence the mutex.
class FakeBackend : public Backend {
 public:
  rt::Error CheckIn(uint64_t host, std::string_view agent, const api_client::AgentStatus& status,
                    Reply* reply) override {
    std::lock_guard<std::mutex> l(mu);
    hosts.push_back(host);
    agents.emplace_back(agent);
    sent.push_back(status);
    // Reply starts with no_response set, so a backend that answers has to clear it.
    reply->no_response = false;
    reply->status_code = 200;
    reply->status = "200 OK";
    return rt::Error();
  }
  rt::Error CreateEvent(const api_client::Event& e) override {
    std::lock_guard<std::mutex> l(mu);
    events.push_back(e);
    return fail_events ? rt::Error::New("down") : rt::Error();
  }
  std::mutex mu;
  std::vector<uint64_t> hosts;
  std::vector<std::string> agents;
  std::vector<api_client::AgentStatus> sent;
  std::vector<api_client::Event> events;
  bool fail_events = false;
};

class CheckinTest : public ::testing::Test {
 protected:
  // Entries are kept forever, so without this a task from an earlier test would break the one-row
  // check on the sent table.
  void SetUp() override { testing::Reset(); }
};

TEST_F(CheckinTest, ExitedRule) {
  struct {
    const char* before;
    const char* stored;
  } cases[] = {{"", "ExitedOK"},         {"OK", "ExitedOK"},       {"Started", "ExitedOK"},
               {"ExitedOK", "ExitedOK"}, {"Warn", "ExitedWarn"},   {"ExitedWarn", "ExitedWarn"},
               {"Error", "Exited"},      {"Unfinished", "Exited"}, {"Timeout", "Exited"},
               {"Exited", "Exited"}};
  int n = 0;
  for (const auto& c : cases) {
    std::string task = "t" + std::to_string(n++);
    // A first "Exited" after nothing would be stored as "ExitedOK". After "Error" it stays
    // "Exited", which gives the final Update the previous status this case is about.
    if (std::string_view(c.before) == "Exited")
      Update(task, "Error", "");  // so that "Exited" is stored
    if (*c.before) Update(task, c.before, "e");
    EXPECT_EQ(Update(task, "Exited", ""), c.stored) << c.before;
    EXPECT_EQ(testing::Entry(task).Event, "");  // the event text is replaced too
  }
}

TEST_F(CheckinTest, HandleLifecycle) {
  auto s = Start("getBgwriter");
  EXPECT_EQ(s->Get(), "Started");
  std::vector<std::string> heard;
  s->Subscribe([&](const std::string& st) { heard.push_back(st); });
  s->Warn("slow");
  EXPECT_EQ(testing::Entry("getBgwriter").Event, "slow");
  s->CondOk(false);
  s->CondOk(true);
  s->Warn("again");
  s->Exit();
  EXPECT_EQ(s->Get(), "ExitedWarn");
  // The listener hears the stored status, so the closing Exit arrives as "ExitedWarn" because
  // "Warn" came last. "Started" is absent since Start stored it before Subscribe.
  EXPECT_EQ(heard, (std::vector<std::string>{"Warn", "Error", "OK", "Warn", "ExitedWarn"}));
  try {
    s->Warn("late");
    FAIL() << "no panic";
  } catch (const rt::Panic& p) {
    EXPECT_EQ(p.value(), "checkin Warn for exited getBgwriter");
  }
  // Get reads the table: another writer of the same name is seen.
  Update("getBgwriter", "OK", "");
  EXPECT_EQ(s->Get(), "OK");
}

TEST_F(CheckinTest, ExitGuardRecordsPanicsAndLetsThemGo) {
  auto s = Start("task");
  std::vector<std::string> heard;
  s->Subscribe([&](const std::string& st) { heard.push_back(st); });
  EXPECT_THROW(
      {
        ExitGuard g(s);
        rt::RaisePanic("boom");
      },
      rt::Panic);
  // ExitOnPanic stores "Error" first, and after "Error" the exit rule leaves "Exited" as it is.
  EXPECT_EQ(heard, (std::vector<std::string>{"Error", "Exited"}));
  auto ok = Start("fine");
  { ExitGuard g(ok); }
  EXPECT_EQ(ok->Get(), "ExitedOK");
}

TEST_F(CheckinTest, WatchdogStoresTimeoutOncePerSilence) {
  auto s = StartWithTimeout("quiet", 150ms);
  // The listener fires from another task while the test sleeps, so the count is atomic.
  std::atomic<int> timeouts{0};
  s->Subscribe([&](const std::string& st) {
    if (st == "Timeout") ++timeouts;
  });
  rt::Sleep(400ms);  // two and a half periods of silence: one Timeout
  EXPECT_EQ(s->Get(), "Timeout");
  EXPECT_EQ(timeouts.load(), 1);
  s->Ok();  // clears the mark
  EXPECT_EQ(s->Get(), "OK");
  rt::Sleep(400ms);
  EXPECT_EQ(s->Get(), "Timeout");
  EXPECT_EQ(timeouts.load(), 2);
  s->Exit();
  EXPECT_EQ(s->Get(), "Exited");
}

TEST_F(CheckinTest, SetupSendAndEvents) {
  auto backend = std::make_shared<FakeBackend>();
  checkin::Setup("qx-pgsql-metrics", "1.7.919", "build 1.7.919 abc123", backend);
  Update("SendLoop", "Started", "");
  Send(42);
  ASSERT_EQ(backend->sent.size(), 1u);
  EXPECT_EQ(backend->hosts[0], 42u);
  EXPECT_EQ(backend->agents[0], "qx-pgsql-metrics");
  EXPECT_EQ(backend->sent[0].Sha, "abc123");
  EXPECT_EQ(backend->sent[0].Version, "1.7.919");
  ASSERT_EQ(backend->sent[0].Tasks.size(), 1u);
  EXPECT_EQ(backend->sent[0].Tasks[0].Name, "SendLoop");
  // No build id comes out of an empty text, a text without a blank, or one whose only blank is its
  // first character.
  for (const char* build : {"", "nosha", " leading"}) {
    checkin::Setup("a", "v", build, backend);
    Send(1);
    EXPECT_EQ(backend->sent.back().Sha, "") << build;
  }
  SendStartupEvent(*backend, 42, "qx-pgsql-metrics", "1.7.919");
  SendShutdownEvent(*backend, 42, "bye");
  ASSERT_EQ(backend->events.size(), 2u);
  EXPECT_EQ(backend->events[0].Type, "Agent Startup");
  EXPECT_EQ(backend->events[0].Level, "info");
  EXPECT_EQ(backend->events[0].Message, "qx-pgsql-metrics starting version 1.7.919");
  EXPECT_EQ(backend->events[0].UUID.size(), 32u);
  EXPECT_EQ(backend->events[1].Type, "Agent Shutdown");
  EXPECT_EQ(backend->events[1].Message, "bye");
}

TEST_F(CheckinTest, SendLoopSendsFirstTickThenOncePerMinute) {
  auto backend = std::make_shared<FakeBackend>();
  checkin::Setup("agent", "v", "", backend);
  rt::Chan<ts::TimePoint> ticks(1);
  rt::WaitGroup wg;
  wg.Add(1);
  rt::Go("loop", [&] {
    SendLoop(7, ticks);
    wg.Done();
  });
  auto now = std::chrono::system_clock::now();
  ticks.Send(now - 100s);  // the first tick always sends
  ticks.Send(now - 99s);   // before the host's second in the next minute
  ticks.Send(now - 98s);
  // This tick comes 225 seconds after the first and still causes one send, so minutes that passed
  // without a tick are not made up.
  ticks.Send(now + 125s);  // past any second of the next minute
  ticks.Close();
  // Closing the channel ends SendLoop, and waiting for it here makes the count final before it is
  // read.
  wg.Wait();
  std::lock_guard<std::mutex> l(backend->mu);
  EXPECT_EQ(backend->sent.size(), 2u);
}

}  // namespace
}  // namespace qx::checkin
