// What the program's end-to-end tests run it against: a backend that
// answers like an account with nothing stored, a UDP aggregator that keeps
// every datagram, and small readers of what the program left behind.
#ifndef QX_MAIN_E2E_PEERS_H_
#define QX_MAIN_E2E_PEERS_H_

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/aggregator/fake_aggregator.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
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

// The events of `type` the backend received (each POST carries an array).
inline std::vector<nlohmann::json> Events(const testbed::FakeHttps& backend,
                                          const std::string& type) {
  std::vector<nlohmann::json> found;
  for (const auto& r : backend.requests()) {
    if (r.method != "POST" || r.path != "/v2/events") continue;
    nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_array()) body = nlohmann::json::array({body});
    for (const auto& e : body) {
      if (e.is_object() && e.value("type", "") == type) found.push_back(e);
    }
  }
  return found;
}

// The program `bin` as host 17 against these peers: the stored
// configuration not fetched, the server on loopback `port`, logging to
// stderr, its lock and run directories under `dir` and its log directory
// `log_dir` (`dir` when empty); `extra` follows.
inline std::vector<std::string> AgentArgs(const std::string& bin, const testbed::FakeHttps& backend,
                                          int port, const aggregator::fake::FakeAggregator& aggr,
                                          const std::string& dir,
                                          const std::vector<std::string>& extra,
                                          const std::string& log_dir = "") {
  std::vector<std::string> args = {bin,
                                   "--host-id=17",
                                   "--api-token=x",
                                   "--fetch-config=false",
                                   "--api-uri=" + backend.url(),
                                   "--binding=127.0.0.1:" + std::to_string(port),
                                   "--aggr-uri=" + aggr.address(),
                                   "--log-type=stderr",
                                   "--lock-dir=" + dir + "/lock",
                                   "--run-dir=" + dir + "/run",
                                   "--log-dir=" + (log_dir.empty() ? dir : log_dir)};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

}  // namespace qx::testutil

#endif  // QX_MAIN_E2E_PEERS_H_
