#include "dbagent/options.h"

#include "gtest/gtest.h"

namespace qx::dbagent {
namespace {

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

}  // namespace
}  // namespace qx::dbagent
