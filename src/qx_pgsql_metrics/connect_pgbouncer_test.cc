// PgBouncer detection against a real PgBouncer. Detection is process-wide
// and never undone, so each way of detecting it runs in a binary of its
// own: PgBouncer refusing the run-time start-up parameters ("conn"), or,
// when it is told to ignore them, its admin console refusing the read-only
// set-up ("trx query").
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "log/log.h"
#include "qx_pgsql_metrics/connect_db.h"
#include "qx_pgsql_metrics/connect_driver.h"
#include "testbed/pg.h"

namespace qx::main {
namespace {

struct CaptureSink : log::Sink {
  std::mutex mu;
  std::vector<std::string> lines;
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu);
    lines.emplace_back(line);
  }
  std::string Find(std::string_view part) {
    std::lock_guard<std::mutex> l(mu);
    for (const auto& s : lines) {
      if (s.find(part) != std::string::npos) return s;
    }
    return "";
  }
};

TEST(PgBouncer, DetectedAndReachedOnItsAdminConsole) {
  testbed::PgCluster& pg = testbed::PgCluster::Shared();
  std::string error;
#ifdef QX_BOUNCER_IGNORES_OPTIONS
  const std::vector<std::string> settings = {
      "ignore_startup_parameters = extra_float_digits,options"};
  const std::string label = "trx query";
  const std::string db = "pgbouncer";
#else
  const std::vector<std::string> settings;
  const std::string label = "conn";
  const std::string db = "postgres";
#endif
  auto bouncer = testbed::PgBouncer::Start(pg, &error, settings);
  ASSERT_TRUE(bouncer) << error;
  auto sink = std::make_shared<CaptureSink>();
  log::SetSink(sink);

  Creds m = {{"user", pg.superuser()},
             {"pass", pg.password()},
             {"host", bouncer->host()},
             {"port", std::to_string(bouncer->port())},
             {"db", db}};
  ASSERT_FALSE(IsPgBouncer());
  driver d;
  auto a = d.TryConnecting(m, "");
  log::SetSink(log::StderrSink());
  ASSERT_TRUE(a.db);
  EXPECT_TRUE(IsPgBouncer());
  EXPECT_NE(sink->Find("PgBouncer detected (" + label + ")"), "");
  EXPECT_EQ(a.creds.at("db"), "pgbouncer");
  std::string line = sink->Find("authenticated with creds");
  if (db != "pgbouncer") {
    EXPECT_TRUE(line.ends_with(" (original db was postgres)\n")) << line;
  }
  auto rows = a.db.Query("SHOW POOLS");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  (void)rows->Close();
  (void)a.db.Close();

  // From now on handles go straight to the console without run-time
  // parameters.
  EXPECT_TRUE(dbConfig(m).runtime.empty());
  auto again = d.TryConnecting(m, "");
  ASSERT_TRUE(again.db);
  EXPECT_EQ(again.creds.at("db"), "pgbouncer");
  (void)again.db.Close();
}

}  // namespace
}  // namespace qx::main
