// The program's features and their first states.
#include "qx_pgsql_metrics/features.h"

#include "gtest/gtest.h"

namespace qx::features {
// Declared by hand, so the namespace and signature must stay in step with the definition for the
// test to link.
std::vector<api_client::AgentFeature> Snapshot();
}  // namespace qx::features

namespace qx::main {
namespace {

using features::ServiceState;

// Keyed by name, so two features registered under one name would collapse and the size check below
// would fail.
std::map<std::string, api_client::AgentFeature> Published() {
  std::map<std::string, api_client::AgentFeature> m;
  for (auto& f : features::Snapshot()) m[f.Name] = f;
  return m;
}

TEST(Features, FirstStatesFollowTheSettings) {
  struct Case {
    std::string what;
    FeatureSettings s;
    ServiceState samples, metrics, explain, processlist, cloudwatch;
    std::string sampling_default, sdv;
  };
  FeatureSettings defaults;
  FeatureSettings off;
  // Both sampling switches are set on purpose, to show that "disabled" wins over "metadata".
  off.disable_sampling = true;
  off.disable_sampling_text = true;
  off.enable_explains = "false";
  off.get_pg_stat_activity = 0;
  off.enable_cloudwatch = "false";
  FeatureSettings offhost;
  // This one setting moves two features: query metrics from disabled to initializing, and
  // CloudWatch from unsupported to initializing.
  offhost.stat_stmts_requested = true;
  offhost.disable_sampling_text = true;
  offhost.gateway_configured = true;
  FeatureSettings comments;
  comments.query_comment_pattern = "app=(\\w+)";
  const ServiceState I = ServiceState::kInitializing, D = ServiceState::kDisabled,
                     U = ServiceState::kUnsupported;
  for (const Case& c : std::vector<Case>{
           {"defaults", defaults, I, D, I, I, U, "enabled", "off"},
           {"everything off", off, D, D, D, D, D, "disabled", "off"},
           {"off-host", offhost, I, I, I, I, I, "metadata", "on"},
           {"comment pattern", comments, I, D, I, I, U, "comments", "off"},
       }) {
    // Registered features live outside the returned struct, so each case starts by resetting them
    // to keep the previous case's entries out of its snapshot.
    features::testing::Reset();
    // With a null ticker no send loop is started, so the null client is not used and the states
    // stay as first set.
    Features f = initFeatures(c.s, nullptr, nullptr, "qx-pgsql-metrics", 17);
    EXPECT_EQ(f.db_connection->state(), I) << c.what;
    EXPECT_EQ(f.query_samples->state(), c.samples) << c.what;
    EXPECT_EQ(f.query_metrics->state(), c.metrics) << c.what;
    EXPECT_EQ(f.explain->state(), c.explain) << c.what;
    EXPECT_EQ(f.processlist->state(), c.processlist) << c.what;
    EXPECT_EQ(f.cloudwatch->state(), c.cloudwatch) << c.what;
    auto published = Published();
    ASSERT_EQ(published.size(), 6u) << c.what;
    // operator[] would quietly insert an empty feature for a missing name; the at() calls below
    // then throw instead of passing.
    const auto& attrs = published["Query Samples"].Attributes;
    EXPECT_EQ(attrs.at("default"), c.sampling_default) << c.what;
    EXPECT_EQ(attrs.at("dyn"), "forbidden") << c.what;
    EXPECT_EQ(attrs.at("sdv"), c.sdv) << c.what;
    EXPECT_EQ(published["Query Metrics"].Description, "Off-host query metrics");
    EXPECT_EQ(published["DB Processlist"].Description, "Processlist");
  }
}

}  // namespace
}  // namespace qx::main
