#include "queryagent/tagrate/tagrate.h"

#include <cmath>
#include <random>
#include <string>

#include "gtest/gtest.h"

namespace qx::tagrate {
namespace {

// Bit by bit, straight from the parameters.
uint64_t SlowCrc64(std::string_view bytes) {
  uint64_t crc = ~uint64_t{0};
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ ((crc & 1) ? 0xC96C5795D7870F42 : 0);
  }
  return ~crc;
}

TEST(TagKeyTest, Crc64Xz) {
  EXPECT_EQ(Crc64("123456789"), 0x995dc9bbdf1939faULL);
  EXPECT_EQ(Crc64(""), 0u);
  std::mt19937 rng(3);
  for (int k = 0; k < 200; ++k) {
    std::string s(rng() % 40, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    EXPECT_EQ(Crc64(s), SlowCrc64(s));
  }
  EXPECT_EQ(TagKey("env", "prod"), Crc64("env=prod"));
  EXPECT_EQ(TagKey("", ""), Crc64("="));
}

// New pairs per second over one bucket, read by closing it at `close`.
double RateOf(Detector& d, ts::Ts close) {
  d.AddTag("closing", std::to_string(uint32_t{close}), close);
  return d.RealRate();
}

TEST(TagRateTest, APairSeenWithinTheTimeThresholdIsNotNew) {
  // Two pairs in second 900 make 2/s; a counted repeat at 930 would make
  // three over two seconds.
  for (auto [gap, rate] : {std::pair{30u, 2.0}, {59u, 2.0}, {60u, 1.5}, {61u, 1.5}}) {
    Detector d = NewDetector(7500, 60, 10).value();
    d.AddTag("env", "a", 900);
    d.AddTag("env", "b", 900);
    d.AddTag("env", "a", 900 + gap);
    EXPECT_EQ(RateOf(d, 1000), rate) << gap;
  }
}

TEST(TagRateTest, APairWhoseSlotsWereOverwrittenIsNewAgain) {
  Detector d = NewDetector(0, 60, 0).value();  // the smallest sketch: 58 slots
  d.AddTag("req", "first", 900);
  for (int k = 0; k < 200; ++k) d.AddTag("req", std::to_string(k), 900);
  d.AddTag("req", "first", 901);
  EXPECT_EQ(RateOf(d, 1000), 101) << "202 new pairs over two seconds";
}

TEST(TagRateTest, SizingHintNeverStopsTheDetector) {
  for (double rate : {std::nan(""), -5.0, 1e12, double{INFINITY}}) {
    EXPECT_TRUE(NewDetector(7500, 60, rate).ok()) << rate;
  }
  auto big = NewDetector(1048589, 60, 10);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "NewSketch unsupported size");
}

}  // namespace
}  // namespace qx::tagrate
