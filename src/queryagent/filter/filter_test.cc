/*
 * Checks how raw verdict bits read through the predicates and String(), and how a chain orders,
 * prunes and stops its filters. The chain tests use Marking filters that all write to one list, so
 * the list shows which filters ran and in what order.
 */
#include "queryagent/filter/filter.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "queryagent/filter/record.h"

namespace qx::filter {
namespace {

TEST(ResultTest, StringAndPredicates) {
  const struct {
    uint8_t bits;
    std::string text;
  } cases[] = {
      {0x00, "[PASSTHROUGH]"},
      {0x08, "[]"},  // AUDIT counts only with IMPORTANT
      {0x20, "[UNIMPORTANT]"},
      {0x24, "[IMPORTANT]"},  // UNIMPORTANT counts only without it
      {0x2C, "[IMPORTANT|AUDIT]"},
      {0x12, "[SAMPLE|RATELIMITED]"},
      {0x06, "[SAMPLE|IMPORTANT]"},
      {0x3F, "[DROP|SAMPLE|IMPORTANT|AUDIT|RATELIMITED]"},
      {0xC0, "[]"},  // bits without a meaning
  };
  // The bits are printed as an int because a uint8_t would come out as a character.
  for (const auto& c : cases) EXPECT_EQ(Result(c.bits).String(), c.text) << int{c.bits};

  EXPECT_FALSE(Result(0x24).Unimportant());
  EXPECT_TRUE(Result(0x20).Unimportant());
  EXPECT_FALSE(Result(0x08).Audit());
  EXPECT_TRUE(Result(0x0C).Audit());
  EXPECT_EQ((kSample | kImportant).Without(kSample), kImportant);
}

// Records that it ran and adds its bits.
struct Marking : Filter {
  // ran is borrowed: the vector must outlive the chain that holds this filter.
  Marking(Result add, std::vector<int>* ran, int id) : add(add), ran(ran), id(id) {}
  Result Check(ts::TimePoint, const Event&, Result r) override {
    ran->push_back(id);
    return r | add;
  }
  Result add;
  std::vector<int>* ran;
  int id;
};

TEST(FilterChainTest, RunsInOrderAndStopsAtTheFirstDrop) {
  std::vector<int> ran;
  FilterChain chain = NewFilterChain(std::make_unique<Marking>(kSample, &ran, 1),
                                     std::make_unique<DummyFilter>(), std::unique_ptr<Filter>(),
                                     std::make_unique<Marking>(kImportant | kDrop, &ran, 2),
                                     std::make_unique<Marking>(kAudit, &ran, 3));
  // Five filters go in; the DummyFilter and the null pointer are left out.
  EXPECT_EQ(chain.size(), 3u);
  Record e;
  // The last filter would add AUDIT; its absence shows that the chain stopped at DROP, while the
  // SAMPLE set earlier is kept.
  EXPECT_EQ(chain.Check(ts::TimePoint(), e), kSample | kImportant | kDrop);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));

  ran.clear();
  FilterChain keep = NewFilterChain(std::make_unique<Marking>(kSample, &ran, 1),
                                    std::make_unique<Marking>(kAudit, &ran, 2));
  // Equality compares the raw bits, so AUDIT counts here although Audit() is false without
  // IMPORTANT.
  EXPECT_EQ(keep.Check(ts::TimePoint(), e), kSample | kAudit);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(FilterChainTest, OnlyPassThroughFiltersMakeAnEmptyChain) {
  FilterChain chain = NewFilterChain(std::make_unique<DummyFilter>(), std::unique_ptr<Filter>(),
                                     std::make_unique<DummyFilter>());
  EXPECT_TRUE(chain.empty());
  Record e;
  // A failed event still gets the empty result, since a chain has no opinion of its own.
  e.error = "boom";
  EXPECT_EQ(chain.Check(ts::TimePoint(), e), Result());
  EXPECT_TRUE(NewFilterChain(std::vector<std::unique_ptr<Filter>>()).empty());
}

}  // namespace
}  // namespace qx::filter
