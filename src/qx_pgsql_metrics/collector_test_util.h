// Test helpers of the collectors: handles on the test bed's server, a
// database of their own per test, and a log sink that keeps the lines.
#ifndef QX_MAIN_COLLECTOR_TEST_UTIL_H_
#define QX_MAIN_COLLECTOR_TEST_UTIL_H_

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dbcontrol/dbcontrol.h"
#include "gtest/gtest.h"
#include "log/log.h"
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

struct RestoreStderr {
  ~RestoreStderr() {
    log::SetSink(log::StderrSink());
    log::SetLevel(4);
  }
};

}  // namespace qx::testutil

#endif  // QX_MAIN_COLLECTOR_TEST_UTIL_H_
