/*
 * Checks the choice of a model with fakes whose coverage and squared error are fixed, so that only
 * the threshold, the list order and the number of updates decide. Build moves the fakes into an
 * optimizer and keeps plain pointers to them. The tests compare the chosen model with those
 * pointers and read its update count through them.
 */
#include "afd/model/optimizer/optimizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qx::afd::optimizer {
namespace {

// A model with a fixed coverage and square error.
class FixedModel final : public model::Model {
 public:
  FixedModel(double coverage, double square_error) : c_(coverage), e_(square_error) {}
  double Coverage() const override { return c_; }
  double Mean() const override { return 0; }
  interval::Interval PredictionInterval() const override { return {}; }
  double SquareError() const override { return e_; }
  void Update(double) override { ++updates; }
  std::string String() const override { return ""; }
  int updates = 0;

 private:
  double c_, e_;
};

struct Built {
  Optimizer opt;
  // Borrowed from opt, in list order; valid while opt's models live.
  std::vector<const FixedModel*> models;
};

Built Build(double threshold, std::vector<std::pair<double, double>> specs) {
  std::vector<std::unique_ptr<model::Model>> models;
  std::vector<const FixedModel*> ptrs;
  for (auto [c, e] : specs) {
    auto m = std::make_unique<FixedModel>(c, e);
    // Taken before the move; the fake keeps its heap address when the unique_ptr changes hands.
    ptrs.push_back(m.get());
    models.push_back(std::move(m));
  }
  return {Optimizer(threshold, std::move(models)), ptrs};
}

TEST(Optimizer, WarmsUpForThirtyUpdates) {
  Built b = Build(0.5, {{0.9, 1}});
  // A count of 30 is still refused; the update after the first Select makes it 31.
  for (int i = 0; i < 30; ++i) b.opt.Update(i);
  auto sel = b.opt.Select();
  ASSERT_FALSE(sel.ok());
  EXPECT_TRUE(sel.error() == kWarmingUp);
  EXPECT_EQ(sel.error().message(), "optimizer: warming up");
  b.opt.Update(30);
  sel = b.opt.Select();
  ASSERT_TRUE(sel.ok());
  EXPECT_EQ(*sel, b.models[0]);
  EXPECT_EQ(b.models[0]->updates, 31);
}

TEST(Optimizer, PicksTheSmallestErrorAmongCoveringModels) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<std::pair<double, double>> models;
    int want;  // index, or -1 for "all models unsuitable"
  } cases[] = {
      {"coverage must exceed the threshold", {{0.8, 1}, {0.81, 5}}, 1},
      {"smaller error wins", {{0.9, 5}, {0.9, 2}, {0.9, 3}}, 1},
      {"ties keep the earlier model", {{0.9, 2}, {0.9, 2}}, 0},
      {"an ineligible model's error does not count", {{0.5, 0}, {0.9, 7}}, 1},
      {"NaN coverage is never eligible", {{nan, 0}, {0.9, 7}}, 1},
      {"a NaN error never replaces", {{0.9, 7}, {0.9, nan}}, 0},
      {"none eligible", {{0.8, 1}, {nan, 1}}, -1},
  };
  for (const Case& c : cases) {
    // At a threshold of 0.8, a coverage of exactly 0.8 is ineligible, while 0.81 passes even with
    // five times the error.
    Built b = Build(0.8, c.models);
    // One update past the warm-up.
    for (int i = 0; i < 31; ++i) b.opt.Update(i);
    auto sel = b.opt.Select();
    if (c.want < 0) {
      ASSERT_FALSE(sel.ok()) << c.name;
      EXPECT_TRUE(sel.error() == kAllModelsUnsuitable) << c.name;
      EXPECT_EQ(sel.error().message(), "optimizer: all models unsuitable");
    } else {
      ASSERT_TRUE(sel.ok()) << c.name;
      EXPECT_EQ(*sel, b.models[c.want]) << c.name;
    }
  }
}

}  // namespace
}  // namespace qx::afd::optimizer
