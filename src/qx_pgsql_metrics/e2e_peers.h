// What the program's end-to-end tests run it against: a backend that
// answers like an account with nothing stored, a UDP aggregator that keeps
// every datagram, and small readers of what the program left behind.
#ifndef QX_MAIN_E2E_PEERS_H_
#define QX_MAIN_E2E_PEERS_H_

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/aggregator/fake_aggregator.h"
#include "gtest/gtest.h"
#include "testbed/fake_https.h"

namespace qx::testutil {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// How often `part` occurs in `text`.
inline size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// No stored configuration, no hosts, 200 for everything else.
inline void AnswerAsEmptyAccount(testbed::FakeHttps& backend) {
  backend.SetHandler([](const testbed::RecordedRequest& r) {
    if (r.method == "GET" && r.path.ends_with("/config")) return testbed::Respond(200, "{}");
    if (r.method == "GET" && r.path.starts_with("/v2/hosts")) return testbed::Respond(200, "[]");
    return testbed::Respond(200);
  });
}

// An aggregator on a free loopback UDP port; null (and a test failure)
// when none can be had.
inline std::unique_ptr<aggregator::fake::FakeAggregator> UdpAggregator() {
  auto aggr = aggregator::fake::FakeAggregator::ListenUdp("127.0.0.1:0");
  EXPECT_TRUE(aggr.ok());
  if (!aggr.ok()) return nullptr;
  return std::move(*aggr);
}

}  // namespace qx::testutil

#endif  // QX_MAIN_E2E_PEERS_H_
