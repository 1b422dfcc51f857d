#include "core/telemetry/timeseries/deriver.h"

#include <gtest/gtest.h>

#include <vector>

namespace qx::timeseries {
namespace {

TEST(Deriver, RatesOverFeedsAndAdvances) {
  struct Op {
    bool advance;
    double v;
    uint32_t t;
    double want;  // for feeds
  };
  const std::vector<std::vector<Op>> cases = {
      // first value, growth over 3 s, a fall (reset), growth after the reset
      {{false, 10, 100, 0}, {false, 40, 103, 10}, {false, 5, 104, 0}, {false, 8, 105, 3}},
      // the same second twice
      {{false, 10, 100, 0}, {false, 20, 100, 0}},
      // growth over a gap divided by the time since the advance
      {{false, 10, 100, 0}, {true, 0, 110, 0}, {false, 30, 111, 20}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Deriver d;
    for (const Op& op : cases[i]) {
      if (op.advance) {
        d.Advance(op.t);
      } else {
        EXPECT_DOUBLE_EQ(d.Feed(op.v, op.t), op.want) << "case " << i << " at " << op.t;
      }
    }
  }
}

}  // namespace
}  // namespace qx::timeseries
