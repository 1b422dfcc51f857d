/*
 * Polls the live counter in real time until it reads 3, giving up after 30 seconds.
 */
#include "core/uptime/uptime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace qx::uptime {
namespace {

TEST(UptimeTest, CountsSecondsSinceStart) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_GE(GetUptimeSeconds(), 1);
  // The counter moves past 1 only after its second tick.
  const auto deadline = start + std::chrono::seconds(30);
  while (GetUptimeSeconds() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(GetUptimeSeconds(), 3);
  // The counter reads 3 three seconds after its task began; the bound allows half a second of that
  // to pass before the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

}  // namespace
}  // namespace qx::uptime
