#include "features/features.h"

#include <mutex>

#include "gtest/gtest.h"
#include "rt/panic.h"
#include "rt/task.h"

namespace qx::features {
namespace {

using S = ServiceState;
using Sev = ServiceStateSeverity;

class FeaturesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::Reset();
    checkin::testing::Reset();
  }
};

TEST_F(FeaturesTest, SetRule) {
  auto f = Register("Query Samples", "samples");
  EXPECT_EQ(f->state(), S::kUninitialized);
  f->SetStateExtra(S::kSetupRequired, Sev::kDefault, "grant it");
  EXPECT_EQ(f->severity(), Sev::kWarn);
  EXPECT_EQ(f->extra(), "grant it");
  // Same state and severity with a new extra: the extra stays and nothing
  // counts as changed, so nothing is published.
  testing::ClearChanged();
  f->SetStateExtra(S::kSetupRequired, Sev::kDefault, "other words");
  EXPECT_EQ(f->extra(), "grant it");
  EXPECT_FALSE(testing::Changed());
  // Ok with an extra: stored without it.
  f->SetStateExtra(S::kOk, Sev::kDefault, "ignored");
  EXPECT_EQ(f->state(), S::kOk);
  EXPECT_EQ(f->extra(), "");
  EXPECT_TRUE(testing::Changed());
  // Conditional setters.
  f->SetStateIf(S::kDisabled, S::kUnsupported, Sev::kDefault, "");
  EXPECT_EQ(f->state(), S::kOk);
  f->SetStateIfNot(S::kDisabled, S::kUnsupported, Sev::kDefault, "");
  EXPECT_EQ(f->state(), S::kUnsupported);
  for (auto bad : {S::kUninitialized, static_cast<S>(10)}) {
    try {
      f->SetState(bad);
      FAIL();
    } catch (const rt::Panic& p) {
      EXPECT_EQ(p.value(), "invalid state");
    }
  }
  EXPECT_THROW(f->SetStateExtra(S::kOk, static_cast<Sev>(4), ""), rt::Panic);
}

TEST_F(FeaturesTest, OkOverride) {
  auto f = Register("Explain", "");
  f->OverrideOkState(S::kSetupRequired, Sev::kDefault, "EXPLAIN requires superuser");
  f->SetState(S::kOk);
  EXPECT_EQ(f->state(), S::kSetupRequired);
  EXPECT_EQ(f->severity(), Sev::kWarn);
  EXPECT_EQ(f->extra(), "EXPLAIN requires superuser");
  f->OverrideOkState(S::kUninitialized, Sev::kDefault, "");
  f->SetState(S::kOk);
  EXPECT_EQ(f->state(), S::kOk);
}

TEST_F(FeaturesTest, AttributesMarkChangesOnlyWhenNew) {
  auto f = Register("a", "");
  testing::ClearChanged();
  f->SetAttribute("k", "v");
  EXPECT_TRUE(testing::Changed());
  testing::ClearChanged();
  f->SetAttribute("k", "v");
  EXPECT_FALSE(testing::Changed());
  EXPECT_THROW(f->SetAttribute("", "v"), rt::Panic);
}

TEST_F(FeaturesTest, MirrorCheckin) {
  auto f = Register("Database Connection", "");
  auto c = checkin::Start("connectToDB");
  f->MirrorCheckin(c);
  c->Ok();
  EXPECT_EQ(f->state(), S::kOk);
  c->Warn("x");
  EXPECT_EQ(f->state(), S::kTemporaryFailure);
  c->Ok();
  c->Unfinished("creds");
  EXPECT_EQ(f->state(), S::kTemporaryFailure);
  EXPECT_EQ(f->extra(), "incorrect or missing db credentials");
  c->Exit();  // after Unfinished the stored status is "Exited"
  EXPECT_EQ(f->state(), S::kFailed);

  auto g = Register("g", "");
  auto d = checkin::Start("other");
  g->MirrorCheckin(d);
  d->Exit();  // after Started: ExitedOK
  EXPECT_EQ(g->state(), S::kCancelled);

  // A feature a check has found unusable stays so, whatever the task says.
  auto h = Register("h", "");
  auto e = checkin::Start("kept");
  h->MirrorCheckin(e, true);
  e->Ok();
  EXPECT_EQ(h->state(), S::kOk);
  h->SetStateExtra(S::kSetupRequired, Sev::kDefault, "needs setup");
  e->Ok();
  e->Warn("x");
  e->Exit();
  EXPECT_EQ(h->state(), S::kSetupRequired);
  EXPECT_EQ(h->extra(), "needs setup");
}

class FakeClient : public ApiClient {
 public:
  rt::Error PublishFeatures(uint64_t, std::string_view,
                            const std::vector<api_client::AgentFeature>& list) override {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back(list);
    return fail ? rt::Error::New("503") : rt::Error();
  }
  std::mutex mu;
  std::vector<std::vector<api_client::AgentFeature>> calls;
  bool fail = false;
};

// Feeds ticks at the given seconds; `before` runs ahead of each tick and
// `after` once the loop has finished with it. A tick at second 0 is always
// before the next check, so the loop skips it: when sending it returns, the
// tick before it has been handled completely.
void RunTicks(FakeClient* client, const std::vector<uint32_t>& seconds,
              const std::function<void(uint32_t)>& before,
              const std::function<void(uint32_t)>& after = nullptr) {
  rt::Chan<ts::TimePoint> ticks(0);
  rt::WaitGroup wg;
  wg.Add(1);
  rt::Go("loop", [&] {
    SendLoop("agent", 1, client, ticks);
    wg.Done();
  });
  for (uint32_t s : seconds) {
    if (before) before(s);
    ticks.Send(ts::Ts(s).Time());
    ticks.Send(ts::Ts(0).Time());
    if (after) after(s);
  }
  ticks.Close();
  wg.Wait();
}

TEST_F(FeaturesTest, SendLoopTimings) {
  SetClock([] { return ts::Ts(1000); });
  auto f = Register("x", "");
  FakeClient client;
  std::vector<uint32_t> published_at;  // the tick that caused each publish
  size_t seen = 0;
  RunTicks(
      &client, {1010, 1015, 1020, 1030, 1045, 1046, 1047, 1049, 1050},
      [&](uint32_t s) {
        if (s == 1020) f->SetState(S::kOk);      // seen at the 15-second check
        if (s == 1046) f->SetState(S::kFailed);  // after a quiet check: settles 3 s
      },
      [&](uint32_t s) {
        std::lock_guard<std::mutex> l(client.mu);
        if (client.calls.size() > seen) {
          seen = client.calls.size();
          published_at.push_back(s);
        }
      });
  EXPECT_EQ(published_at, (std::vector<uint32_t>{1015, 1030, 1049}));
  std::lock_guard<std::mutex> l(client.mu);
  // Published before any state was set: Uninitialized with severity "?".
  EXPECT_EQ(client.calls[0][0].State, "Uninitialized");
  EXPECT_EQ(client.calls[0][0].Severity, "?");
  EXPECT_EQ(client.calls[2][0].State, "Failed");
  SetClock([] { return ts::Now(); });
}

TEST_F(FeaturesTest, FailedPublishRetriesAfter37Seconds) {
  SetClock([] { return ts::Ts(85); });
  Register("x", "");
  FakeClient client;
  client.fail = true;
  RunTicks(&client, {100, 101, 136, 137, 138}, nullptr);
  std::lock_guard<std::mutex> l(client.mu);
  EXPECT_EQ(client.calls.size(), 2u);  // at 100 and at 137
  SetClock([] { return ts::Now(); });
}

TEST_F(FeaturesTest, NoClientLogsButNeverSends) {
  SetClock([] { return ts::Ts(0); });
  Register("x", "");
  RunTicks(nullptr, {20, 40}, nullptr);
  EXPECT_FALSE(testing::Changed());
  SetClock([] { return ts::Now(); });
}

}  // namespace
}  // namespace qx::features
