#include "queries/digest_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "testbed/child.h"

namespace qx::queries {
namespace {

using namespace std::chrono_literals;
using api_client::Query;

constexpr auto kWait = 30s;

// A backend that hands every upload to the test and fails while told to.
class FakeApi : public ApiClient {
 public:
  rt::Error BulkCreate(const std::vector<Query>& queries) override {
    // The outcome is fixed before the test sees the call.
    bool failing = fail.load();
    calls.Send(queries);
    if (failing) return rt::Error::New("503 Service Unavailable");
    return {};
  }
  rt::Chan<std::vector<Query>> calls{1000};
  std::atomic<bool> fail{false};
};

// Shared with the sender task, which may record its last status after the
// test has seen it end.
struct Checkins : std::enable_shared_from_this<Checkins> {
  std::mutex mu;
  std::vector<std::string> seen;
  CheckinFunc Func() {
    return [self = shared_from_this()](std::string_view name, std::string_view status) {
      std::lock_guard<std::mutex> l(self->mu);
      EXPECT_EQ(name, "SendDigestsToAPI");
      self->seen.emplace_back(status);
    };
  }
  std::string Last() {
    std::lock_guard<std::mutex> l(mu);
    return seen.empty() ? "" : seen.back();
  }
};

class DigestQueueTest : public ::testing::Test {
 protected:
  void Start(int queue_size, uint32_t lru_size, int obfuscation = 0) {
    // The sender outlives the test's view of it by a moment: it shares what
    // it touches rather than pointing into the fixture.
    q_ = NewDigestQueue(
        queue_size, lru_size, obfuscation, api_, ticks_, [quit = quit_] { quit.Close(); },
        checkins_->Func());
  }
  // Delivers one tick; returns once the sender has taken it. The sender
  // takes the next tick only after finishing the previous one.
  void Tick() { ASSERT_TRUE(ticks_.SendFor(1, kWait)); }
  std::vector<Query> Call() {
    auto r = api_->calls.RecvFor(kWait);
    EXPECT_TRUE(r.ok()) << "no upload";
    return r.ok() ? *r.value : std::vector<Query>{};
  }
  // The check-in follows the upload by a moment.
  bool LastCheckin(const std::string& want) {
    return testbed::WaitUntil([&] { return checkins_->Last() == want; }, kWait);
  }
  void Offer(uint64_t from, uint64_t to) {
    for (uint64_t id = from; id < to; ++id) q_->QueueQueryDigest({id, 0, "", "SELECT ?"});
  }
  void TearDown() override {
    if (!ticks_.Closed()) ticks_.Close();
    if (q_) {
      EXPECT_TRUE(quit_.WaitFor(kWait));
    }
  }

  std::shared_ptr<FakeApi> api_ = std::make_shared<FakeApi>();
  rt::Chan<int> ticks_{0};
  rt::Signal quit_;
  std::shared_ptr<Checkins> checkins_ = std::make_shared<Checkins>();
  std::shared_ptr<DigestQueue> q_;
};

TEST_F(DigestQueueTest, OffersAreQueuedOncePerId) {
  Start(2, 3);
  EXPECT_EQ(q_->QueueQueryDigest({0, 0, "", "x"}), QueueStatus::kIgnored);  // no id
  EXPECT_EQ(q_->QueueQueryDigest({5, 0, "", ""}), QueueStatus::kIgnored);   // no text
  EXPECT_EQ(q_->QueueQueryDigest({1, 0, "", "a"}), QueueStatus::kQueued);
  EXPECT_EQ(q_->QueueQueryDigest({2, 0, "", "b"}), QueueStatus::kQueued);
  EXPECT_EQ(q_->QueueQueryDigest({1, 0, "", "a"}), QueueStatus::kIgnored);  // now the most recent
  EXPECT_EQ(q_->String(), "queue[2]:2 lru[3]:{2 1}");
  EXPECT_EQ(q_->QueueQueryDigest({3, 0, "", "c"}), QueueStatus::kQueueFull);
  EXPECT_EQ(q_->String(), "queue[2]:2 lru[3]:{2 1}");  // not remembered

  Tick();
  EXPECT_EQ(Call().size(), 2u);
  EXPECT_EQ(q_->QueueQueryDigest({3, 0, "", "c"}), QueueStatus::kQueued);  // room again
  EXPECT_EQ(q_->QueueQueryDigest({4, 0, "", "d"}), QueueStatus::kQueued);  // evicts 2
  EXPECT_EQ(q_->String(), "queue[2]:2 lru[3]:{1 3 4}");
  Tick();
  EXPECT_EQ(Call().size(), 2u);
  EXPECT_EQ(q_->QueueQueryDigest({2, 0, "", "b"}),
            QueueStatus::kQueued);  // forgotten, so new again
  EXPECT_TRUE(LastCheckin("OK"));
}

TEST_F(DigestQueueTest, BatchGrowsAfterThreeFullBatchesUpToWhatTheBufferAllows) {
  Start(500, 20000);
  std::vector<size_t> sizes;
  uint64_t next = 1;
  for (int i = 0; i < 11; ++i) {
    Offer(next, next + 300);  // keep the queue well fed
    next += 300;
    Tick();
    sizes.push_back(Call().size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{64, 64, 64, 128, 128, 128, 256, 256, 256, 256, 256}));
}

TEST_F(DigestQueueTest, ShortBatchResetsTheStreak) {
  Start(500, 20000);
  std::vector<size_t> sizes;
  Offer(1, 129);  // 128 held: two full batches, then the streak breaks
  Tick();
  sizes.push_back(Call().size());
  Tick();
  sizes.push_back(Call().size());
  Offer(1000, 1010);
  Tick();
  sizes.push_back(Call().size());
  Offer(2000, 2300);
  for (int i = 0; i < 3; ++i) {
    Tick();
    sizes.push_back(Call().size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{64, 64, 10, 64, 64, 64}));
}

TEST_F(DigestQueueTest, FailuresHalveTheBatchAndKeepASmallBacklog) {
  Start(500, 20000);
  Offer(1, 251);  // 250 held: kept across failures
  api_->fail = true;
  std::vector<size_t> sizes;
  for (int i = 0; i < 8; ++i) {
    Tick();
    std::vector<Query> c = Call();
    sizes.push_back(c.size());
    EXPECT_EQ(c.front().Id, 1u);  // the same digests are retried
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{64, 32, 16, 8, 4, 2, 1, 1}));
  EXPECT_TRUE(LastCheckin("Error"));
  api_->fail = false;
  Tick();
  EXPECT_EQ(Call().front().Id, 1u);
  EXPECT_TRUE(LastCheckin("OK"));
  EXPECT_EQ(q_->QueueQueryDigest({1, 0, "", "a"}), QueueStatus::kIgnored);
}

TEST_F(DigestQueueTest, FailureWithLargeBacklogDropsItAndForgetsIds) {
  Start(500, 20000);
  Offer(1, 252);  // 251 held
  api_->fail = true;
  Tick();
  EXPECT_EQ(Call().size(), 64u);
  Tick();  // nothing left to send on this tick
  EXPECT_EQ(api_->calls.RecvFor(200ms).status, rt::RecvStatus::kTimeout);
  EXPECT_EQ(q_->String().substr(0, 22), "queue[500]:0 lru[20000");
  api_->fail = false;
  EXPECT_EQ(q_->QueueQueryDigest({1, 0, "", "a"}), QueueStatus::kQueued);
  EXPECT_EQ(q_->QueueQueryDigest({251, 0, "", "a"}), QueueStatus::kQueued);
  Tick();
  std::vector<Query> c = Call();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].Id, 1u);
}

TEST_F(DigestQueueTest, ObfuscationClearsTheText) {
  for (int level : {0, 1, 2, 3}) {
    auto api = std::make_shared<FakeApi>();
    rt::Chan<int> ticks(0);
    auto q = NewDigestQueue(500, 10, level, api, ticks, nullptr);
    q->QueueQueryDigest({7, 0, "", "SELECT ?"});
    ASSERT_TRUE(ticks.SendFor(1, kWait));
    auto r = api->calls.RecvFor(kWait);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r.value)[0].Digest, level >= 2 ? "" : "SELECT ?") << level;
    EXPECT_EQ((*r.value)[0].Id, 7u);
    ticks.Close();
  }
}

TEST_F(DigestQueueTest, ClosingSendsWhatIsHeldInOneCall) {
  Start(500, 20000);
  Offer(1, 201);
  Tick();
  EXPECT_EQ(Call().size(), 64u);  // 136 held
  Offer(500, 510);
  q_->Close();
  Tick();
  EXPECT_EQ(Call().size(), 146u);
  EXPECT_TRUE(quit_.WaitFor(kWait));
  EXPECT_TRUE(LastCheckin("Exited"));
}

}  // namespace
}  // namespace qx::queries
