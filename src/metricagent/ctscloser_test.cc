#include "metricagent/ctscloser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace qx::metricagent {
namespace {

using namespace std::chrono_literals;

TEST(CtsCloser, EmptyCloserReturnsAtOnce) {
  auto c = NewCtsCloser();
  EXPECT_FALSE(c->Close());
}

TEST(CtsCloser, RequestsTheStopAndWaitsForIt) {
  rt::Chan<bool> request(0), completed(0);
  std::atomic<bool> stopped{false};
  std::thread link([&] {
    request.Recv();  // returns once the request is closed
    std::this_thread::sleep_for(50ms);
    stopped = true;
    completed.Close();
  });
  auto c = NewCtsCloser();
  c->Store(request, completed);
  EXPECT_FALSE(c->Close());
  EXPECT_TRUE(stopped);  // Close came back only after the link had stopped
  link.join();
  // The channels are given up: a second close must not close them again.
  EXPECT_FALSE(c->Close());
}

}  // namespace
}  // namespace qx::metricagent
