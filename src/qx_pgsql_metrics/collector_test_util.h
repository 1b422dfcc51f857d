// Test helpers of the collectors: handles on the test bed's server, a
// database of their own per test, and a log sink that keeps the lines.
#ifndef QX_MAIN_COLLECTOR_TEST_UTIL_H_
#define QX_MAIN_COLLECTOR_TEST_UTIL_H_

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/polytick/clock.h"
#include "core/telemetry/sample.h"
#include "dbcontrol/dbcontrol.h"
#include "gtest/gtest.h"
#include "log/log.h"
#include "rt/chan.h"
#include "rt/select.h"
#include "testbed/pg.h"

namespace qx::testutil {

inline testbed::PgCluster& Pg() { return testbed::PgCluster::Shared(); }

// A concurrency-limited handle (one token) as `user` on `dbname`.
inline dbcontrol::DB OpenDB(const std::string& dbname = "postgres",
                            const std::string& user = "postgres",
                            const std::string& password = "") {
  testbed::PgCluster& pg = Pg();
  pq::Config c;
  c.params = {{"host", pg.host()},
              {"port", std::to_string(pg.port())},
              {"user", user},
              {"password", password.empty() ? pg.password() : password},
              {"dbname", dbname},
              {"sslmode", "disable"},
              {"fallback_application_name", "collector_test"}};
  dbcontrol::SetConcurrency(1);
  auto db = dbcontrol::DB::Open(c);
  EXPECT_TRUE(db.ok()) << db.error().message();
  return db.ok() ? std::move(db).value() : dbcontrol::DB();
}

// Runs SQL as the superuser and fails the test when psql does.
inline std::string Psql(const std::string& sql, const std::string& dbname = "postgres") {
  std::string out;
  EXPECT_EQ(Pg().Psql(sql, &out, dbname), 0) << sql << "\n" << out;
  return out;
}

// Creates (or recreates) a database for one test.
inline void FreshDatabase(const std::string& name) {
  Psql("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
  Psql("CREATE DATABASE " + name);
}

// A database `dbname` with a login "fakeuser" (password "fake") whose
// search_path puts schema "fake" before pg_catalog, so views and functions
// made there stand in for the server's own. Made once per process.
inline dbcontrol::DB FakeDB(const std::string& dbname = "collect_fake") {
  static std::mutex mu;
  static std::vector<std::string> made;
  {
    std::lock_guard<std::mutex> l(mu);
    if (std::find(made.begin(), made.end(), dbname) == made.end()) {
      FreshDatabase(dbname);
      Psql(
          "DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'fakeuser') THEN "
          "CREATE ROLE fakeuser LOGIN PASSWORD 'fake'; END IF; END $$");
      Psql("CREATE SCHEMA fake AUTHORIZATION fakeuser; ALTER ROLE fakeuser IN DATABASE " + dbname +
               " SET search_path = fake, pg_catalog",
           dbname);
      made.push_back(dbname);
    }
  }
  return OpenDB(dbname, "fakeuser", "fake");
}

// Runs SQL as the superuser with the fake schema first.
inline void Fake(const std::string& sql, const std::string& dbname = "collect_fake") {
  FakeDB(dbname);
  Psql("SET search_path = fake, pg_catalog; " + sql, dbname);
}

// Replaces a fake view; the login may read it unless `readable` is false.
inline void FakeView(const std::string& name, const std::string& select, bool readable = true,
                     const std::string& dbname = "collect_fake") {
  Fake("DROP VIEW IF EXISTS " + name + "; CREATE VIEW " + name + " AS " + select +
           (readable ? "; GRANT SELECT ON " + name + " TO fakeuser" : ""),
       dbname);
}

// Keeps every log line while installed; puts standard error back at the end.
class LogLines : public log::Sink {
 public:
  static std::shared_ptr<LogLines> Install(int level = 6) {
    auto s = std::make_shared<LogLines>();
    log::SetLevel(level);
    log::SetSink(s);
    return s;
  }
  ~LogLines() override = default;
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  // Lines holding `part`.
  int Count(std::string_view part) const {
    int n = 0;
    for (const auto& l : Lines()) n += l.find(part) != std::string::npos;
    return n;
  }
  bool Has(std::string_view part) const { return Count(part) > 0; }
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The lines, for failure messages.
inline std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l;
  return out;
}

// What a collector sent over a run of ticks, and whether it returned by
// itself before the ticks ran out.
struct CollectorRun {
  std::vector<telemetry::Sample> samples;
  bool returned = false;

  // Metric name to value, per second.
  std::map<uint32_t, std::map<std::string, double>> BySecond() const {
    std::map<uint32_t, std::map<std::string, double>> out;
    for (const auto& s : samples) {
      if (!s.Points) continue;
      for (const auto& [name, p] : *s.Points)
        out[static_cast<uint32_t>(s.Timestamp)][name] = p.Value;
    }
    return out;
  }
};

// Runs `collector(metrics, ticks)` on a thread and gives it the ticks of
// seconds first to last, one at a time, stopping early when it returns.
template <typename F>
CollectorRun RunOverTicks(F collector, uint32_t first, uint32_t last) {
  rt::Chan<telemetry::Sample> metrics(1000);
  rt::Chan<polytick::Time> ticks(0);
  rt::Chan<int> returned(0);  // closed when the collector returns
  std::atomic<bool> closing{false}, by_itself{false};
  std::thread task([&] {
    collector(metrics, ticks);
    by_itself = !closing;
    returned.Close();
  });
  bool ended = false;
  for (uint32_t s = first; s <= last && !ended; ++s) {
    rt::Select()
        .Send(ticks, polytick::Time(std::chrono::seconds(s)), [] {})
        .Recv(returned, [&](std::optional<int>) { ended = true; })
        .Wait();
  }
  closing = true;
  ticks.Close();
  task.join();
  CollectorRun run;
  run.returned = by_itself;
  for (auto r = metrics.TryRecv(); r.ok(); r = metrics.TryRecv()) run.samples.push_back(*r.value);
  return run;
}

struct RestoreStderr {
  ~RestoreStderr() {
    log::SetSink(log::StderrSink());
    log::SetLevel(4);
  }
};

}  // namespace qx::testutil

#endif  // QX_MAIN_COLLECTOR_TEST_UTIL_H_
