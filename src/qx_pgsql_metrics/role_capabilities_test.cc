// Role detection, the capability table, the helper-function version check
// and the privileges event.
#include "qx_pgsql_metrics/role_capabilities.h"

#include "dbagent/options.h"
#include "gtest/gtest.h"
#include "qx_pgsql_metrics/collector_test_util.h"

namespace qx::main {
namespace {

using testutil::OpenDB;
using testutil::Psql;

// Checks all five table rows by name, plus "someone_else", which is not in the table and must come
// back with every flag false.
TEST(RoleCapabilities, TableByRoleName) {
  struct Case {
    std::string role;
    bool sizes, explain, activity;  // the three "cannot" flags
  };
  for (const Case& c : std::vector<Case>{{"", false, true, true},
                                         {"superuser", false, false, false},
                                         {"rds_superuser", false, false, false},
                                         {"pg_monitor", false, true, false},
                                         {"heroku", true, false, false},
                                         {"someone_else", false, false, false}}) {
    roleCapabilitiesType caps = roleCapabilities(c.role);
    EXPECT_EQ(caps.cantFetchSizeMetrics, c.sizes) << c.role;
    EXPECT_EQ(caps.cantExplain, c.explain) << c.role;
    EXPECT_EQ(caps.cantAccessPgStatActivity, c.activity) << c.role;
  }
}

TEST(RoleCapabilities, StandardRoleOfTheSessionUser) {
  // Roles belong to the whole server and outlive a test run, and CREATE ROLE has no IF NOT EXISTS
  // form, hence the checks in the DO block. The grants overlap on purpose: rdsuser gets both
  // pg_monitor and rds_superuser, so its case shows that the stronger role wins.
  Psql(
      "DO $$ BEGIN "
      "IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'rds_superuser') THEN "
      "CREATE ROLE rds_superuser NOLOGIN; END IF; "
      "IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'monuser') THEN "
      "CREATE ROLE monuser LOGIN PASSWORD 'mon'; END IF; "
      "IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'rdsuser') THEN "
      "CREATE ROLE rdsuser LOGIN PASSWORD 'rds'; END IF; "
      "IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'plainuser') THEN "
      "CREATE ROLE plainuser LOGIN PASSWORD 'plain'; END IF; END $$; "
      "GRANT pg_monitor TO monuser; GRANT pg_monitor TO rdsuser; GRANT rds_superuser TO rdsuser; "
      "GRANT pg_monitor TO postgres");
  struct Case {
    std::string user, password, role;
  };
  for (const Case& c : std::vector<Case>{{"postgres", "", "superuser"},
                                         {"rdsuser", "rds", "rds_superuser"},
                                         {"monuser", "mon", "pg_monitor"},
                                         {"plainuser", "plain", ""}}) {
    dbcontrol::DB db = OpenDB("postgres", c.user, c.password);
    EXPECT_EQ(getStdDbRole(db), c.role) << c.user;
  }
  // Log capture starts after the loop, so the lines checked below come from the failing query and
  // not from the successful logins.
  testutil::RestoreStderr restore;
  auto lines = testutil::LogLines::Install();
  dbcontrol::DB db = OpenDB();
  // A closed handle makes the query fail. The result is the same "" that plainuser gets, so just
  // the warning tells the two apart.
  db.Close();
  EXPECT_EQ(getStdDbRole(db), "");
  EXPECT_TRUE(lines->Has("[WARN]"));
  EXPECT_TRUE(lines->Has("getStdDbRole query failed: sql: database is closed"));
}

TEST(RoleCapabilities, HelperFunctionVersions) {
  // A fresh database guarantees that get_func_version() is absent for the first check.
  testutil::FreshDatabase("helperdb");
  dbcontrol::DB db = OpenDB("helperdb");
  testutil::RestoreStderr restore;
  auto lines = testutil::LogLines::Install();
  EXPECT_FALSE(sdHelperFuncsAvailable(db, kMinHelperFuncsVersion)) << "not installed";
  EXPECT_EQ(lines->Count("[WARN]"), 0) << "a missing set is silent";
  struct Case {
    std::string version;
    bool ok;
    std::string line;
  };
  // The cases sit on the edges of the parser: a date equal to the minimum passes, one day earlier
  // fails, "PG9620181010" has no dash, "PG9" is one character short, and "PG96-" has an empty
  // date. An empty line means the log is not checked for that case.
  for (const Case& c : std::vector<Case>{
           {"PG96-20181010", true, "Helper functions PG96-20181010 >= 20160415"},
           {"PG96-20160415", true, ""},
           {"PG96-20160414", false, "Helper functions too old: PG96-20160414 < 20160415"},
           {"XX96-20181010", false, "Invalid helper functions version: XX96-20181010"},
           {"PG9620181010", false, "Invalid helper functions version: PG9620181010"},
           {"PG9-20181010", false, "Invalid helper functions version: PG9-20181010"},
           {"PG96-", false, "Invalid helper functions version: PG96-"},
       }) {
    // Each pass replaces the function body in helperdb, the database db is connected to, so the
    // next check reads the new version.
    Psql(
        "CREATE SCHEMA IF NOT EXISTS quorlax; CREATE OR REPLACE FUNCTION "
        "quorlax.get_func_version() RETURNS text LANGUAGE sql AS $$ SELECT '" +
            c.version + "'::text $$",
        "helperdb");
    EXPECT_EQ(sdHelperFuncsAvailable(db, kMinHelperFuncsVersion), c.ok) << c.version;
    // Captured lines pile up over the passes. Each expected text carries its own version, so a
    // line from an earlier case cannot satisfy a later one.
    if (!c.line.empty()) {
      EXPECT_TRUE(lines->Has(c.line)) << c.line;
    }
  }
}

TEST(RoleCapabilities, OnePrivilegesEventPerFeature) {
  dbagent::GlobalOptions().host_id = 17;
  // The UUID map lasts for the whole process, so entries left by other tests in the same binary
  // must go first.
  testing::ResetPrivilegeEvents();
  EXPECT_EQ(needsPrivilege("x", "m", rt::Chan<api_client::Event>()), "") << "nil channel";
  rt::Chan<api_client::Event> full(1);
  // Fills the single slot, so the offer on the next line is refused and the feature stays
  // unrecorded. That leaves the call with the roomy channel free to raise the event.
  full.Send({});
  EXPECT_EQ(needsPrivilege("pg_stat_statements", "needs it", full), "");
  rt::Chan<api_client::Event> events(40);
  const std::string id = needsPrivilege("pg_stat_statements", "needs it", events);
  EXPECT_EQ(id.size(), 32u) << "a later call tries again";
  // The feature is already recorded, so the stored UUID comes back and the new message "again" is
  // not sent.
  EXPECT_EQ(needsPrivilege("pg_stat_statements", "again", events), id);
  EXPECT_NE(needsPrivilege("processlist", "other", events), id);
  // Three calls on this channel leave two events: one for pg_stat_statements, none for its repeat,
  // one for processlist.
  ASSERT_EQ(events.Len(), 2u);
  // Channels deliver in order, so this is the pg_stat_statements event, carrying the message of
  // the call that raised it.
  api_client::Event e = *events.Recv();
  EXPECT_EQ(e.Type, "PostgreSQL User Lacks Privileges");
  EXPECT_EQ(e.Level, "warn");
  EXPECT_EQ(e.Message, "needs it");
  EXPECT_EQ(e.UUID, id);
  EXPECT_EQ(e.Host, 17u);
}

}  // namespace
}  // namespace qx::main
