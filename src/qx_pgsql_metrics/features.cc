/*
 * Registers the program's features, gives each a first state derived from the settings, and
 * optionally starts the loop that publishes them. initFeatures runs the framework part first and
 * then adds the program's own features to the same handle struct.
 */
#include "qx_pgsql_metrics/features.h"

#include "metricagent/robust.h"

namespace qx::main {

namespace {

using features::ServiceState;

ServiceState Initializing(bool on) {
  return on ? ServiceState::kInitializing : ServiceState::kDisabled;
}

// The checks go from most to least restrictive and the first match wins: with both disable flags
// set the answer is "disabled", not "metadata".
std::string SamplingDefault(const FeatureSettings& s) {
  if (s.disable_sampling) return "disabled";
  if (s.disable_sampling_text) return "metadata";
  if (!s.query_comment_pattern.empty()) return "comments";
  return "enabled";
}

void StartSendLoop(const polytick::Ticker& ticker, features::ApiClient* client,
                   std::string_view agent_name, uint64_t host) {
  polytick::Subscriber sub = ticker.Subscribe("FeatureSendLoop");
  // The lambda outlives this call, so it keeps its own string instead of the view; the client is
  // held only as a raw pointer.
  metricagent::GoRobust("FeatureSendLoop", [sub, client, agent = std::string(agent_name), host] {
    features::SendLoop(agent, host, client, sub.C());
    sub.Unsubscribe();
  });
}

}  // namespace

void InitFrameworkFeatures(const FeatureSettings& s, const polytick::Ticker* ticker,
                           features::ApiClient* client, std::string_view agent_name, uint64_t host,
                           Features* f) {
  f->db_connection = features::Register("DB Connection", "DB Connection");
  f->db_connection->SetState(ServiceState::kInitializing);
  f->query_samples = features::Register("Query Samples", "Query samples");
  f->query_samples->SetState(Initializing(!s.disable_sampling));
  f->query_samples->SetAttribute("default", SamplingDefault(s));
  // Dynamic sample text is always off by the time features are registered.
  f->query_samples->SetAttribute("dyn", "forbidden");
  f->query_samples->SetAttribute("sdv", s.gateway_configured ? "on" : "off");
  // The loop starts after the framework's features are registered but before initFeatures adds the
  // rest, so an early pass may see a partial list.
  if (ticker != nullptr) StartSendLoop(*ticker, client, agent_name, host);
}

Features initFeatures(const FeatureSettings& s, const polytick::Ticker* ticker,
                      features::ApiClient* client, std::string_view agent_name, uint64_t host) {
  Features f;
  InitFrameworkFeatures(s, ticker, client, agent_name, host, &f);
  f.query_metrics = features::Register("Query Metrics", "Off-host query metrics");
  f.query_metrics->SetState(Initializing(s.stat_stmts_requested));
  f.explain = features::Register("Explain Query Samples", "Explain query samples");
  // Only the exact text "false" disables this; any other value, "auto" included, starts it as
  // initializing.
  f.explain->SetState(Initializing(s.enable_explains != "false"));
  f.processlist = features::Register("DB Processlist", "Processlist");
  f.processlist->SetState(Initializing(s.get_pg_stat_activity > 0));
  f.cloudwatch = features::Register("CloudWatch Metrics", "CloudWatch metrics");
  // An explicit "false" takes precedence over the off-host check, so the state is then disabled
  // and not unsupported.
  if (s.enable_cloudwatch == "false") {
    f.cloudwatch->SetState(ServiceState::kDisabled);
  } else {
    f.cloudwatch->SetState(s.stat_stmts_requested ? ServiceState::kInitializing
                                                  : ServiceState::kUnsupported);
  }
  return f;
}

}  // namespace qx::main
