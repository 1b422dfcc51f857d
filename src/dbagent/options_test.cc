/*
 * Runs tables of limits and capacities through CheckTextLimits and CheckSketchCapacities, each row
 * on its own Options, and compares the changed values or the error text.
 */
#include "dbagent/options.h"

#include <cstdint>
#include <string>

#include "gtest/gtest.h"

namespace qx::dbagent {
namespace {

// An important limit of 0 is out of range and goes to 63488, whereas 1000 is in range but below
// the ordinary 4096 and is only raised to 4096.
TEST(CheckTextLimitsTest, BringsBothLimitsIntoRange) {
  struct Case {
    int64_t normal, important, want_normal, want_important;
  } cases[] = {
      {4096, 16384, 4096, 16384},   {0, 16384, 63488, 63488},     {-5, 16384, 63488, 63488},
      {70000, 16384, 63488, 63488}, {63488, 63488, 63488, 63488}, {4096, 1000, 4096, 4096},
      {4096, 0, 4096, 63488},       {1, 70000, 1, 63488},
  };
  for (const Case& c : cases) {
    Options o;
    o.max_sample_length = c.normal;
    o.max_important_sample_length = c.important;
    CheckTextLimits(&o);
    EXPECT_EQ(o.max_sample_length, c.want_normal) << c.normal << "/" << c.important;
    EXPECT_EQ(o.max_important_sample_length, c.want_important) << c.normal << "/" << c.important;
  }
}

// Both capacities share the same edge: 1048588 is accepted and 1048589 refused. In the last row
// both are too large, and the message names just the first one checked.
TEST(CheckSketchCapacitiesTest, RefusesWhatNoSketchHolds) {
  const struct {
    int64_t slots;
    int64_t rate_limit;
    std::string want;  // empty: accepted
  } cases[] = {
      {7500, 120, ""},
      {1048588, 1048588, ""},
      {-5, -1, ""},  // negative capacities count as 0; the filters are then off
      {1048589, 120,
       "invalid value \"1048589\" for flag -max-sample-slots: NewSketch unsupported size"},
      {7500, 1048589,
       "invalid value \"1048589\" for flag -sample-rate-limit: NewSketch unsupported size"},
      {INT64_MAX, INT64_MAX,
       "invalid value \"9223372036854775807\" for flag -max-sample-slots: NewSketch unsupported "
       "size"},
  };
  for (const auto& c : cases) {
    Options o;
    o.max_sample_slots = c.slots;
    o.sample_rate_limit = c.rate_limit;
    EXPECT_EQ(CheckSketchCapacities(o).message(), c.want) << c.slots << " " << c.rate_limit;
  }
}

}  // namespace
}  // namespace qx::dbagent
