/*
 * The guards and the self-count step of a send loop: a sample's points are counted before the
 * count is added, and destructors return the completion token and close the client.
 */
#include "core/aggregator/loop_scope.h"

#include "core/aggregator/send_loops.h"
#include "rt/fmt.h"
#include "rt/panic.h"

namespace qx::aggregator {

DoneSignal::~DoneSignal() {
  if (done_.IsNil()) return;
  try {
    done_.TrySend(1);
  } catch (...) {
    // A closed completion channel: nobody waits for the token any more.
  }
}

LoopClient::LoopClient(std::string_view address, Logger* logger) {
  auto c = NewClient("auto", address);
  if (!c.ok()) {
    if (logger == nullptr) rt::RaisePanic("unable to create client");
    logger->Fatal(rt::Sprintln("unable to create client for", address, ":", c.error()));
  }
  // Neither failure branch above returns, so client_ is non-null from here to the destructor.
  client_ = std::move(c).value();
}

LoopClient::~LoopClient() { client_->Close(); }

std::string SelfCountName(std::string_view agent_name) {
  return rt::Sprintf("agents.%s.metrics_sent.count",
                     telemetry::ScrubMetricNameComponent(agent_name));
}

std::string LoopSelfCountName(std::string_view agent_name) {
  return agent_name.empty() ? std::string() : SelfCountName(agent_name);
}

void AddSelfCount(telemetry::Sample& s, const std::string& name) {
  if (name.empty()) return;
  // Read before Add, so the point does not count itself: three points give the value 3 and leave
  // four.
  size_t n = s.GetNumMetrics();
  if (n == 0) return;
  s.Add(name, static_cast<double>(n), 'c');
}

}  // namespace qx::aggregator
