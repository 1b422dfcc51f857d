/*
 * Pins exact results for the hashed offsets, rounding and wrap-around, then checks conversion to
 * and from clock times and printing.
 */
#include "core/ts/ts.h"

#include <gtest/gtest.h>

#include "rt/fmt.h"

namespace qx::ts {
namespace {

// 1000, 960 and 1019 share the window that starts at 960, so RandomlyWithin gives 993 for each, an
// offset of 33. RandomlyWithinNext hashes 1000 itself and adds 52.
TEST(TsTest, WorkedValues) {
  struct Case {
    const char* what;
    Ts got;
    uint32_t want;
  } cases[] = {
      {"next 1000/60", Ts(1000).RandomlyWithinNext(60), 1052},
      {"within 1000/60", Ts(1000).RandomlyWithin(60), 993},
      {"within 960/60", Ts(960).RandomlyWithin(60), 993},
      {"within 1019/60", Ts(1019).RandomlyWithin(60), 993},
      {"within 1000/60 salt 5", Ts(1000).RandomlyWithin(60, 5), 976},
      {"ceil 960", Ts(960).Ceil(60), 960},
      {"ceil 961", Ts(961).Ceil(60), 1020},
      {"floor 1019", Ts(1019).Floor(60), 960},
      {"floor 960", Ts(960).Floor(60), 960},
      {"add wraps", Ts(0xffffffff).Add(2), 1},
      {"sub wraps", Ts(Ts(1).Sub(Ts(3))), 0xfffffffe},
  };
  for (const Case& c : cases) EXPECT_EQ(uint32_t{c.got}, c.want) << c.what;
}

TEST(TsTest, RandomlyWithinNextStaysInsidePeriod) {
  for (uint32_t t = 0; t < 2000; t += 7) {
    // The salt grows with t, so the hashed seed is 4 * t and differs on each round.
    const Ts r = Ts(t).RandomlyWithinNext(13, t * 3);
    EXPECT_GE(r, t);
    EXPECT_LT(r, t + 13);
  }
}

TEST(TsTest, FromTimeWrapsAndRoundsDown) {
  using std::chrono::seconds;
  const TimePoint epoch{};
  EXPECT_EQ(uint32_t{FromTime(epoch + seconds(1234))}, 1234u);
  EXPECT_EQ(uint32_t{FromTime(epoch - seconds(1))}, 0xffffffffu);
  EXPECT_EQ(uint32_t{FromTime(epoch - std::chrono::milliseconds(500))}, 0xffffffffu);
  // 2^32 + 5 seconds loses its high bits in the cast, leaving 5.
  EXPECT_EQ(uint32_t{FromTime(epoch + seconds(int64_t{1} << 32) + seconds(5))}, 5u);
  EXPECT_EQ(Ts(1234).Time(), epoch + seconds(1234));
  const Ts now = Now();
  // Now holds whole seconds, so going through Time and back loses nothing.
  EXPECT_EQ(FromTime(now.Time()), now);
}

TEST(TsTest, PrintsAsItsNumber) {
  EXPECT_EQ(rt::Sprint(Ts(1052)), "1052");
  EXPECT_EQ(rt::Sprintf("%v %d %x %T", Ts(7), Ts(7), Ts(255), Ts(7)), "7 7 ff ts.Ts");
}

}  // namespace
}  // namespace qx::ts
