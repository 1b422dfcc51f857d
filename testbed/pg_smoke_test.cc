// The test bed itself: a real server and a real pooler answer over libpq.
#include <libpq-fe.h>

#include <string>

#include "gtest/gtest.h"
#include "testbed/pg.h"

namespace qx::testbed {
namespace {

// Gives the first column of the first row, or an empty string when the query fails or returns no
// rows. The tests look for non-empty text, so a failed query shows up as a mismatch. The value is
// copied out before PQclear, which frees the memory PQgetvalue points into.
std::string QueryOne(PGconn* c, const char* sql) {
  PGresult* r = PQexec(c, sql);
  std::string v;
  if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) v = PQgetvalue(r, 0, 0);
  PQclear(r);
  return v;
}

TEST(PgSmoke, ServerAnswersWithStatStatementsLoaded) {
  PgCluster& pg = PgCluster::Shared();
  PGconn* c = PQconnectdb(pg.ConnString().c_str());
  ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  EXPECT_NE(QueryOne(c, "SELECT version()").find("PostgreSQL 15"), std::string::npos);
  EXPECT_EQ(QueryOne(c, "SHOW shared_preload_libraries"), "pg_stat_statements");
  // Preloading the library and creating the extension are separate steps; this row exists only
  // once CREATE EXTENSION has run in the connected database.
  EXPECT_EQ(QueryOne(c, "SELECT extname FROM pg_extension WHERE extname = 'pg_stat_statements'"),
            "pg_stat_statements");
  PQfinish(c);
}

TEST(PgSmoke, ClusterWithOwnSettings) {
  std::string error;
  PgOptions opts;
  opts.settings = {{"log_line_prefix", "'%m [%p] '"}, {"track_activity_query_size", "4096"}};
  auto pg = PgCluster::Start(opts, &error);
  ASSERT_TRUE(pg) << error;
  std::string out;
  ASSERT_EQ(pg->Psql("SHOW track_activity_query_size", &out), 0) << out;
  // SHOW prints a size in the largest unit that divides it, so 4096 bytes reads 4kB; the line feed
  // is psql's.
  EXPECT_EQ(out, "4kB\n");
}

TEST(PgSmoke, PgBouncerAdminConsole) {
  std::string error;
  auto bouncer = PgBouncer::Start(PgCluster::Shared(), &error);
  ASSERT_TRUE(bouncer) << error;
  PGconn* c = PQconnectdb(bouncer->ConnString().c_str());
  ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  PGresult* r = PQexec(c, "SHOW VERSION");
  EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQerrorMessage(c);
  PQclear(r);
  PQfinish(c);
  // And through it to the server.
  PGconn* s = PQconnectdb(bouncer->ConnString("postgres").c_str());
  ASSERT_EQ(PQstatus(s), CONNECTION_OK) << PQerrorMessage(s);
  EXPECT_EQ(QueryOne(s, "SELECT 1"), "1");
  PQfinish(s);
}

}  // namespace
}  // namespace qx::testbed
