// The statements-mode start-up check against databases of the test bed's
// server (pg_stat_statements preloaded there; without the library the
// program's own test shows the first message).
#include "qx_pgsql_metrics/statements/check.h"

#include <string>

#include "gtest/gtest.h"
#include "qx_pgsql_metrics/collector_test_util.h"

namespace qx::statements {
namespace {

// Each case gets its own database and connects as an ordinary role, since a superuser would bypass
// the rights that "view not readable" takes away.
TEST(CanGetStatStmts, ByWhatTheDatabaseOffers) {
  // Roles belong to the whole server and outlive the databases dropped below, so a later run finds
  // this one already there; CREATE ROLE has no IF NOT EXISTS, hence the DO block.
  testutil::Psql(
      "DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'qx_plain') THEN "
      "CREATE ROLE qx_plain LOGIN PASSWORD 'plain'; END IF; END $$");
  struct Case {
    std::string name;
    std::string setup;  // run in the fresh database
    bool usable;
    std::string_view message;
    std::string warn;  // "" for no WARN line
  };
  // The cases leave CanGetStatStmts at different points: the helper case returns after the second
  // statement, the others go on to the view. A track setting of "none" is still a non-empty text,
  // so it passes the first test.
  const Case cases[] = {
      {"no extension", "SELECT 1", false, kNotEnabledMessage,
       "pg_stat_statements metrics not available: pq: relation \"pg_stat_statements\" does not "
       "exist"},
      {"extension, nothing tracked",
       "CREATE EXTENSION pg_stat_statements; ALTER ROLE qx_plain IN DATABASE {db} SET "
       "pg_stat_statements.track = none",
       true, "", ""},
      {"view not readable",
       "CREATE EXTENSION pg_stat_statements; REVOKE SELECT ON pg_stat_statements FROM PUBLIC",
       false, kNoPrivilegeMessage,
       "pg_stat_statements metrics not available: pq: permission denied for view "
       "pg_stat_statements"},
      {"older helper set, no extension",
       "CREATE SCHEMA quorlax; CREATE FUNCTION quorlax.get_stat_statements() RETURNS SETOF bigint "
       "AS 'SELECT 1::bigint' LANGUAGE sql; GRANT USAGE ON SCHEMA quorlax TO qx_plain",
       true, "", ""},
  };
  testutil::RestoreStderr restore;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string db_name = "chk_" + std::to_string(getpid()) + "_" + std::to_string(++n);
    testutil::FreshDatabase(db_name);
    std::string setup = c.setup;
    if (size_t at = setup.find("{db}"); at != std::string::npos) setup.replace(at, 4, db_name);
    // Runs before OpenDB because a setting made with ALTER ROLE reaches only sessions started
    // afterwards.
    testutil::Psql(setup, db_name);
    auto lines = testutil::LogLines::Install(4);
    {
      dbcontrol::DB db = testutil::OpenDB(db_name, "qx_plain", "plain");
      StatStmtsCheck got = CanGetStatStmts(db);
      EXPECT_EQ(got.usable, c.usable);
      EXPECT_EQ(got.message, c.message.empty() ? "" : rt::Sprint(c.message, kSetupDocsURL));
      (void)db.Close();
    }
    // A missing helper is logged without a warning, so a usable view gives 0 here and a failed
    // read of it 1.
    EXPECT_EQ(lines->Count("[WARN]"), c.warn.empty() ? 0 : 1);
    if (!c.warn.empty()) {
      EXPECT_TRUE(lines->Has(c.warn)) << testing::PrintToString(lines->Lines());
    }
    // The expected count hangs on the case's name: renaming the helper case would turn its 0 into
    // 1.
    EXPECT_EQ(lines->Count("failed looking for pg_stat_statements monitoring functions:"),
              c.name.starts_with("older") ? 0 : 1);
    // FORCE ends sessions still connected, which would otherwise make the drop fail.
    testutil::Psql("DROP DATABASE " + db_name + " WITH (FORCE)");
  }
}

}  // namespace
}  // namespace qx::statements
