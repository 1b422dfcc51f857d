// Registration of the program's features with their first states, and the
// task that publishes them.
//
// Runs once on the entry's thread, after option parsing and before any
// task that changes a feature's state.
#ifndef QX_MAIN_FEATURES_H_
#define QX_MAIN_FEATURES_H_

#include <cstdint>
#include <string>

#include "core/polytick/polytick.h"
#include "features/features.h"

namespace qx::main {

// What the first states depend on.
struct FeatureSettings {
  bool disable_sampling = false;
  bool disable_sampling_text = false;
  std::string query_comment_pattern;
  bool gateway_configured = false;  // a query-sample gateway client exists
  bool stat_stmts_requested = false;
  std::string enable_explains = "auto";
  int64_t get_pg_stat_activity = 1;
  std::string enable_cloudwatch = "auto";
};

struct Features {
  features::FeatureHandle db_connection;  // "DB Connection"
  features::FeatureHandle query_samples;  // "Query Samples"
  features::FeatureHandle query_metrics;  // "Query Metrics"
  features::FeatureHandle explain;        // "Explain Query Samples"
  features::FeatureHandle processlist;    // "DB Processlist"
  features::FeatureHandle cloudwatch;     // "CloudWatch Metrics"
};

// The agent framework's features ("DB Connection", "Query Samples" with its
// attributes) into *f. With a ticker, subscribes "FeatureSendLoop" and
// starts the publishing loop under the panic-tolerant runner, for
// `agent_name` and `host` through `client` (which must outlive the loop; null
// logs the list instead of sending it).
void InitFrameworkFeatures(const FeatureSettings& s, const polytick::Ticker* ticker,
                           features::ApiClient* client, std::string_view agent_name, uint64_t host,
                           Features* f);

// The framework's features, then "Query Metrics", "Explain Query Samples",
// "DB Processlist" and "CloudWatch Metrics" in this order.
Features initFeatures(const FeatureSettings& s, const polytick::Ticker* ticker,
                      features::ApiClient* client, std::string_view agent_name, uint64_t host);

}  // namespace qx::main

#endif  // QX_MAIN_FEATURES_H_
