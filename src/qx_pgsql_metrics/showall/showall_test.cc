// The settings store, and the settings capture against the test bed's
// server.
#include "qx_pgsql_metrics/showall/showall.h"

#include <chrono>
#include <functional>
#include <thread>

#include "checkin/checkin.h"
#include "dbagent/options.h"
#include "gtest/gtest.h"
#include "qx_pgsql_metrics/collector_test_util.h"
#include "qx_pgsql_metrics/process_values.h"
#include "qx_pgsql_metrics/showall/capture.h"
#include "qx_pgsql_metrics/showall/conninfo.h"

namespace qx::main {
namespace {

constexpr auto kWait = std::chrono::seconds(30);

polytick::Time At(uint32_t s) { return polytick::Time(std::chrono::seconds(s)); }

// The capture stores the process values right after it sent the variables.
bool Eventually(const std::function<bool()>& done) {
  // 3000 rounds of 10 ms give the task about 30 seconds, the same limit as kWait.
  for (int i = 0; i < 3000 && !done(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(SettingsStore, ReadersWaitForTheFirstStoreAndGetCopies) {
  showall::testing::Reset();
  showall::SetVars({});  // an empty set releases nobody
  // The flag is read while the reader still runs, so it is atomic; `seen` is read only after the
  // join.
  std::atomic<bool> got{false};
  showall::Vars seen;
  std::thread reader([&] {
    seen = showall::GetVars();
    got = true;
  });
  // The pause gives the reader time to reach the store and to show that it waits there.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(got.load());
  showall::SetVars({{"a", "1"}, {"b", "2"}});
  reader.join();
  EXPECT_EQ(seen, (showall::Vars{{"a", "1"}, {"b", "2"}}));
  showall::SetVars({{"b", "3"}, {"c", ""}});  // merged; "a" stays
  EXPECT_EQ(showall::GetVars(), (showall::Vars{{"a", "1"}, {"b", "3"}, {"c", ""}}));
  // Changing the copy must not reach the store, so the next read still gives "1".
  seen["a"] = "changed";
  EXPECT_EQ(showall::GetVars()["a"], "1");
}

TEST(SettingsValues, SizesAndDurationsAsTheServerShowsThem) {
  struct Size {
    std::string text;
    std::optional<uint64_t> bytes;
  };
  // "4096" has no unit and counts as bytes, "12x" has an unknown unit, and "kB" has no number.
  for (const Size& c : std::vector<Size>{{"1kB", 1024},
                                         {"4096", 4096},
                                         {"2MB", 2u << 20},
                                         {"100", 100},
                                         {"", std::nullopt},
                                         {"12x", std::nullopt},
                                         {"kB", std::nullopt}}) {
    EXPECT_EQ(ParseSizeSetting(c.text), c.bytes) << c.text;
  }
  struct Millis {
    std::string text;
    int64_t ms;  // -1: an error
  };
  // "1min" has to be rewritten before it parses; "1d" fails because the duration parser takes no
  // days.
  for (const Millis& c : std::vector<Millis>{{"1min", 60000},
                                             {"250ms", 250},
                                             {"10s", 10000},
                                             {"2h", 7200000},
                                             {"1d", -1},
                                             {"soon", -1}}) {
    auto r = ParseMillisSetting(c.text);
    if (c.ms < 0) {
      EXPECT_FALSE(r.ok()) << c.text;
    } else {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, static_cast<uint64_t>(c.ms)) << c.text;
    }
  }
}

class Capture : public ::testing::Test {
 protected:
  // The host id, the store, the check-ins and the alert flag are process-wide, so each test sets
  // them afresh.
  void SetUp() override {
    dbagent::GlobalOptions().host_id = 17;
    showall::testing::Reset();
    checkin::testing::Reset();
    FaultHighAlert().Set(false);
  }
  void TearDown() override {
    // A test that already joined the task skips this, which also avoids closing the ticks twice.
    // For the others the close ends the task's loop so that the join can return.
    if (task_.joinable()) {
      ticks_.Close();
      task_.join();
    }
  }
  // With a period of 1 each window is a single second, so every tick captures.
  void Start(int64_t period = 1) {
    task_ =
        std::thread([this, period] { getShowAll(vars_, events_, ticks_, db_, period, detect_); });
  }
  sendstuff::Vars NextVars() {
    // The time limit turns a capture that never arrives into a failed test instead of a hang.
    auto r = vars_.RecvFor(kWait);
    EXPECT_TRUE(r.ok()) << "no variables";
    return r.ok() ? *r.value : sendstuff::Vars{};
  }

  // Members are destroyed in reverse order, so stderr is restored after everything declared below
  // it is gone.
  testutil::RestoreStderr restore_;
  std::shared_ptr<testutil::LogLines> lines_ = testutil::LogLines::Install();
  dbcontrol::DB db_ = testutil::OpenDB();
  rt::Chan<sendstuff::Vars> vars_{10};
  rt::Chan<api_client::Event> events_{40};
  // With room for one tick, a Send that has to wait returns once the task has taken the tick
  // before it. The tests use this to keep in step with the task.
  rt::Chan<polytick::Time> ticks_{1};
  rt::Chan<bool> detect_{1};
  std::thread task_;
};

TEST_F(Capture, FirstCaptureThenOneEventPerChangedSetting) {
  // SET holds for the session, so the test relies on db_ running SHOW ALL on the same connection.
  ASSERT_FALSE(db_.Exec("SET work_mem = '4MB'").error());
  ASSERT_FALSE(db_.Exec("SET log_min_duration_statement = '1min'").error());
  // A value the server does not have, so that the 1024 seen below must come from the capture.
  TrackActivityQuerySize().Set(5000);
  // The answer is queued beforehand, so the task finds it right after its first capture.
  detect_.Send(true);
  Start();
  ticks_.Send(At(100));
  sendstuff::Vars first = NextVars();
  EXPECT_EQ(first.at("masters_visible"), "");
  EXPECT_EQ(first.at("work_mem"), "4MB");
  EXPECT_EQ(first.count("timestamp"), 0u);
  EXPECT_EQ(events_.Len(), 0u) << "the first capture raises nothing";
  EXPECT_EQ(showall::GetVars().at("work_mem"), "4MB");
  EXPECT_TRUE(Eventually([] { return LogMinDurationStatement().Get() == 60000; }));
  // The server shows this limit in its memory unit ("1kB").
  EXPECT_TRUE(Eventually([] { return TrackActivityQuerySize().Get() == 1024; }));
  EXPECT_EQ(checkin::testing::Entry("getShowAll").Status, "OK");

  ASSERT_FALSE(db_.Exec("SET work_mem = '8MB'").error());
  ASSERT_FALSE(db_.Exec("SET log_min_duration_statement = '250ms'").error());
  ticks_.Send(At(101));
  sendstuff::Vars second = NextVars();
  EXPECT_EQ(second.at("work_mem"), "8MB");
  // One changed setting is enough to send the full set, not just the difference.
  EXPECT_EQ(second.size(), first.size()) << "the whole set again";
  EXPECT_TRUE(Eventually([] { return LogMinDurationStatement().Get() == 250; }));
  // Keyed by setting name, so the checks do not depend on the order of the events. The two
  // expected are work_mem and log_min_duration_statement.
  std::map<std::string, api_client::Event> by_metric;
  for (auto e = events_.TryRecv(); e.ok(); e = events_.TryRecv())
    by_metric[e.value->Metric] = *e.value;
  ASSERT_EQ(by_metric.size(), 2u);
  const api_client::Event& e = by_metric["work_mem"];
  EXPECT_EQ(e.Type, "Database Configuration Change");
  EXPECT_EQ(e.Level, "info");
  EXPECT_EQ(e.Message, "work_mem: '4MB' -> '8MB'");
  EXPECT_EQ(e.Start, 101u);
  EXPECT_EQ(e.Host, 17u);
  EXPECT_TRUE(lines_->Has("variable work_mem '4MB' -> '8MB'"));

  // Off (-1) keeps the threshold; an unchanged server sends nothing.
  ASSERT_FALSE(db_.Exec("SET log_min_duration_statement = -1").error());
  // Going from 250ms to -1 is a change, so variables are sent, yet the threshold stays at 250. The
  // tick at 103 finds nothing new and must leave the channel empty.
  ticks_.Send(At(102));
  NextVars();
  ticks_.Send(At(103));
  ticks_.Close();
  task_.join();
  EXPECT_EQ(LogMinDurationStatement().Get(), 250u);
  EXPECT_EQ(vars_.Len(), 0u);
  EXPECT_EQ(showall::GetVars().at("work_mem"), "8MB");
}

TEST_F(Capture, NoAnswerToGoOnMeansOneCapture) {
  detect_.Send(false);
  Start();
  ticks_.Send(At(200));
  NextVars();
  // The ticks channel is still open here, so it is the false answer that ends the task.
  task_.join();  // ends by itself
  EXPECT_EQ(lines_->Count("SHOW ALL tick"), 1);
}

TEST_F(Capture, LongPeriodCapturesOncePerWindow) {
  detect_.Send(true);
  Start(300);
  // A multiple of 300, so the 300 ticks from 300000 on fill exactly one window: one tick captures
  // and 299 are skipped.
  const uint32_t base = 300 * 1000;
  for (uint32_t t = base; t < base + 300; ++t) ticks_.Send(At(t));
  ticks_.Close();
  task_.join();
  EXPECT_EQ(lines_->Count("SHOW ALL tick"), 1);
  EXPECT_EQ(lines_->Count("skipping SHOW ALL this iteration"), 299);
  // The choice within a window is repeatable, so asking for it from the window's first second
  // names the tick that captured.
  EXPECT_TRUE(lines_->Has(rt::Sprint("SHOW ALL tick ", ts::Ts(base).RandomlyWithin(300))));
}

TEST_F(Capture, HighAlertCapturesEveryTick) {
  FaultHighAlert().Set(true);
  detect_.Send(true);
  Start(300);
  // All five ticks lie in one window of 300 seconds, which without the alert would allow one
  // capture at most.
  for (uint32_t t = 1; t <= 5; ++t) ticks_.Send(At(t));
  ticks_.Close();
  task_.join();
  FaultHighAlert().Set(false);
  EXPECT_EQ(lines_->Count("SHOW ALL tick"), 5);
}

TEST_F(Capture, FailedCaptureIsAnErrorWithoutVariables) {
  // A closed database makes the query fail. No answer is queued on detect_, since a failed capture
  // does not read it.
  db_.Close();
  Start();
  ticks_.Send(At(1));
  ticks_.Send(At(2));
  // This Send can return only when the second tick has been taken, so the first pass is over and
  // its check-in and log line can be checked.
  ticks_.Send(At(3));
  EXPECT_EQ(checkin::testing::Entry("getShowAll").Status, "Error");
  EXPECT_TRUE(lines_->Has("error execing SHOW ALL"));
  EXPECT_EQ(vars_.Len(), 0u);
}

TEST_F(Capture, ZeroPeriodEndsWithoutTheSignal) {
  showall::testing::Reset();
  // Runs on the test's own thread with a signal channel nobody sends on, so reading from it would
  // hang the test.
  getShowAll(vars_, events_, ticks_, db_, 0, rt::Chan<bool>(0));  // returns by itself
  EXPECT_TRUE(lines_->Has("SHOW ALL is disabled"));
  EXPECT_TRUE(showall::GetVars().empty()) << "readers do not wait for a capture that never comes";
}

TEST(Conninfo, PasswordsAreMasked) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"host=h port=5432 user=r password=secret application_name=st",
       "host=h port=5432 user=r password=xxxxx application_name=st"},
      {"host=h password = 'a \\'b c' user=r", "host=h password = xxxxx user=r"},
      {"  password=s3\\ x  ", "  password=xxxxx  "},
      {"passfile=/p host=h", "passfile=/p host=h"},
      {"host=h password='unterminated", "xxxxx"},
      {"host h", "xxxxx"},
      {"postgresql://r:s3@h/db", "postgresql://r:xxxxx@h/db"},
      {"postgres://r@h:5432/db?sslmode=require&password=p&application_name=a",
       "postgres://r@h:5432/db?sslmode=require&password=xxxxx&application_name=a"},
      {"postgresql://r:p%40ss@h?password", "xxxxx"},
      {"postgresql://h/db?", "postgresql://h/db?"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(showall::MaskConninfo(in), want) << in;
  }
  EXPECT_TRUE(showall::IsConninfoSetting("primary_conninfo"));
  // The match is on the end of the name, so a shared "primary_" start is not enough.
  EXPECT_FALSE(showall::IsConninfoSetting("primary_slot_name"));
}

}  // namespace
}  // namespace qx::main
