// The PostgreSQL connector against real PostgreSQL 15 servers: connection
// parameters, read-only sessions, the database and TLS rescues, the
// monitoring role, and the connection loop driving it.
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "checkin/checkin.h"
#include "dbcontrol/pq/error.h"
#include "gtest/gtest.h"
#include "log/log.h"
#include "metricagent/connect_loop.h"
#include "qx_pgsql_metrics/connect_db.h"
#include "qx_pgsql_metrics/connect_driver.h"
#include "qx_pgsql_metrics/role.h"
#include "qx_pgsql_metrics/role_password.h"
#include "testbed/child.h"
#include "testbed/pg.h"

namespace qx::main {
namespace {

using testbed::PgCluster;

// Keeps log lines in memory for the assertions. The mutex lets a test search while another thread
// may still be logging.
struct CaptureSink : log::Sink {
  std::mutex mu;
  std::vector<std::string> lines;
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu);
    lines.emplace_back(line);
  }
  // Returns the first matching line whole, with its trailing newline, which is why the ends_with
  // checks below include "\n". An empty result means no match.
  std::string Find(std::string_view part) {
    std::lock_guard<std::mutex> l(mu);
    for (const auto& s : lines) {
      if (s.find(part) != std::string::npos) return s;
    }
    return "";
  }
  // No separator is added, as the lines carry their own newlines. Used for absence checks over the
  // whole log and as failure output.
  std::string All() {
    std::lock_guard<std::mutex> l(mu);
    std::string out;
    for (const auto& s : lines) out += s;
    return out;
  }
};

// Routes the log into a fresh sink for the length of a scope. The destructor puts stderr back even
// when an ASSERT leaves the test early. It does not touch the log level, so tests that raise the
// level reset it themselves.
class Capture {
 public:
  Capture() { log::SetSink(sink_); }
  ~Capture() { log::SetSink(log::StderrSink()); }
  CaptureSink& operator*() { return *sink_; }
  CaptureSink* operator->() { return sink_.get(); }

 private:
  // The initializer runs before the constructor body, so SetSink already receives a live sink.
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
};

// Gives the five keys of a plain login and no TLS keys, so dbConfig turns it into a clear-text
// connection with sslmode "disable".
Creds Superuser(const PgCluster& pg, std::string db = "postgres") {
  return {{"user", pg.superuser()},
          {"pass", pg.password()},
          {"host", pg.host()},
          {"port", std::to_string(pg.port())},
          {"db", std::move(db)}};
}

std::string Param(const pq::Config& c, std::string_view key) {
  for (const auto& [k, v] : c.params) {
    if (k == key) return v;
  }
  return "<none>";
}

// Reports a failed query with EXPECT, because ASSERT macros return without a value and cannot be
// used in a function that returns a string. The caller then gets whatever `v` holds, normally an
// empty string.
std::string QueryText(dbcontrol::DB& db, const std::string& sql) {
  std::string v;
  rt::Error err = db.QueryRow(sql).Scan(v);
  EXPECT_FALSE(err) << sql << ": " << err.message();
  return v;
}

TEST(DbConfig, ParametersOfACredentialMap) {
  // Each row gives a map and the parameters expected from it. The switch must be exactly "true":
  // with "TRUE" the row expects "disable" and no sslcert although a certificate is given. Mode
  // "disable" drops the certificate in the same way, and an empty "sslKey" is left out while
  // "sslCert" beside it is kept.
  struct Case {
    Creds m;
    std::string sslmode, sslcert, sslrootcert, dbname, password, host;
  } cases[] = {
      {{{"user", "postgres"},
        {"pass", ""},
        {"host", "127.0.0.1"},
        {"port", "5432"},
        {"db", "postgres"}},
       "disable",
       "<none>",
       "<none>",
       "postgres",
       "<none>",
       "127.0.0.1"},
      {{{"sslEnabled", "true"},
        {"sslMode", "verify-full"},
        {"sslCA", "/ca.pem"},
        {"host", "[::1]"}},
       "verify-full",
       "<none>",
       "/ca.pem",
       "<none>",
       "<none>",
       "::1"},
      {{{"sslEnabled", "TRUE"}, {"sslMode", "require"}, {"sslCert", "/c"}, {"pass", "p"}},
       "disable",
       "<none>",
       "<none>",
       "<none>",
       "p",
       "localhost"},
      {{{"sslEnabled", "true"}, {"sslMode", "disable"}, {"sslCert", "/c"}},
       "disable",
       "<none>",
       "<none>",
       "<none>",
       "<none>",
       "localhost"},
      {{{"sslEnabled", "true"}, {"sslMode", "require"}, {"sslCert", "/c"}, {"sslKey", ""}},
       "require",
       "/c",
       "<none>",
       "<none>",
       "<none>",
       "localhost"},
  };
  unsetenv("PGHOST");
  for (const Case& c : cases) {
    pq::Config cfg = dbConfig(c.m);
    EXPECT_EQ(Param(cfg, "sslmode"), c.sslmode);
    EXPECT_EQ(Param(cfg, "sslcert"), c.sslcert);
    EXPECT_EQ(Param(cfg, "sslkey"), "<none>");
    EXPECT_EQ(Param(cfg, "sslrootcert"), c.sslrootcert);
    EXPECT_EQ(Param(cfg, "dbname"), c.dbname);
    EXPECT_EQ(Param(cfg, "password"), c.password);
    EXPECT_EQ(Param(cfg, "host"), c.host);
    // Holds only while no PgBouncer was detected in this process. The flag cannot be turned off
    // again, so a detecting test in this binary would break this check.
    ASSERT_EQ(cfg.runtime.size(), 1u);
    EXPECT_EQ(cfg.runtime[0], (std::pair<std::string, std::string>{"statement_timeout", "10000"}));
  }
}

// Ends the server session behind the handle's back and checks that its replacement is read-only
// too. This depends on AddSessionStatement replaying the statement; one run just once on the first
// connection would be lost with that session.
TEST(GetDB, ReadOnlySessionsAlsoAfterAReconnect) {
  Capture log;
  PgCluster& pg = PgCluster::Shared();
  auto db = getDB(Superuser(pg), false, true);
  ASSERT_TRUE(db.ok()) << db.error().message();
  EXPECT_NE(log->Find("connected to PostgreSQL server version 'PostgreSQL 15"), "") << log->All();
  EXPECT_NE(log->Find("' as postgres"), "");
  EXPECT_EQ(QueryText(*db, "SHOW transaction_read_only"), "on");
  // PostgreSQL shows the 10000 ms sent as a start-up parameter in its largest whole unit, "10s".
  EXPECT_EQ(QueryText(*db, "SHOW statement_timeout"), "10s");
  std::string pid = QueryText(*db, "SELECT pg_backend_pid()::text");
  // Sent through the cluster's own helper and not through `db`, so the session under test is ended
  // from outside.
  pg.Psql("SELECT pg_terminate_backend(" + pid + ")");
  std::string again;
  // Scan errors are ignored on purpose: a failed round leaves `again` empty and the loop tries
  // once more, three times at most.
  for (int i = 0; i < 3 && again.empty(); ++i) {  // the first use may find the session gone
    (void)db->QueryRow("SHOW transaction_read_only").Scan(again);
  }
  EXPECT_EQ(again, "on");
  // A different backend process proves that the "on" above came from a new session and not from
  // the old one surviving.
  EXPECT_NE(QueryText(*db, "SELECT pg_backend_pid()::text"), pid);
  (void)db->Close();

  // Role set-up handles are writable and still say what they reached.
  auto rw = getDB(Superuser(pg), true, false);
  ASSERT_TRUE(rw.ok());
  // Without readOnly, dbConnect sends no isolation statement, so the server's default applies.
  EXPECT_EQ(QueryText(*rw, "SHOW transaction_read_only"), "off");
  (void)rw->Close();
}

TEST(GetDB, FailuresCloseAndReturnTheServerError) {
  Creds m = Superuser(PgCluster::Shared());
  m["pass"] = "wrong";
  auto db = getDB(m, false, true);
  ASSERT_FALSE(db.ok());
  // 28P01 is PostgreSQL's code for a wrong password. Finding it here shows that the error of the
  // ping comes back with its server details intact.
  EXPECT_EQ(pq::SQLState(db.error()), "28P01");
}

TEST(TryConnecting, MissingDatabaseIsRescued) {
  Capture log;
  driver d;
  // The missing database gives 3D000, which DatabaseRefused accepts. "nosuchdb" is neither empty
  // nor the user's name, so the empty name stays first in the list and is the one that connects.
  auto a = d.TryConnecting(Superuser(PgCluster::Shared(), "nosuchdb"), "");
  ASSERT_TRUE(a.db) << log->All();
  EXPECT_EQ(pq::SQLState(a.err), "3D000");  // the first candidate's error
  EXPECT_EQ(a.creds.at("db"), "");          // the server takes the user's database
  std::string line = log->Find("authenticated with creds");
  // The original name is logged from the credentials passed in, not from the variation that
  // worked, so an operator can see what was replaced.
  EXPECT_TRUE(line.ends_with(" (original db was nosuchdb)\n")) << line;
  (void)a.db.Close();
}

TEST(TryConnecting, DatabaseNamedLikeTheUserSkipsTheEmptyName) {
  PgCluster& pg = PgCluster::Shared();
  // The cluster is shared, so a role left by an earlier run is dropped first. No database called
  // "rescuer" is created, which makes the first attempt fail on the database.
  pg.Psql("DROP ROLE IF EXISTS rescuer; CREATE ROLE rescuer LOGIN PASSWORD 'pw'");
  Capture log;
  // The credentials of each attempt are logged by getDB at debug level only, and the checks on
  // "db" below read those lines.
  log::SetLevel(6);
  driver d;
  auto a = d.TryConnecting({{"user", "rescuer"},
                            {"pass", "pw"},
                            {"host", pg.host()},
                            {"port", std::to_string(pg.port())},
                            {"db", "rescuer"}},
                           "");
  // Reset before the first ASSERT, since a failing one leaves the test at once and would keep the
  // raised level for later tests.
  log::SetLevel(4);
  ASSERT_TRUE(a.db) << log->All();
  EXPECT_EQ(a.creds.at("db"), "postgres");  // after "quorlax" and "test"
  // Seeing "test" shows that the names were tried in order. The missing empty name shows that it
  // was removed from the list, as it would have meant "rescuer" again.
  EXPECT_NE(log->Find("\"db\":\"test\""), "") << log->All();
  EXPECT_EQ(log->Find("\"db\":\"\""), "") << log->All();
  (void)a.db.Close();
}

TEST(TryConnecting, EveryCandidateFailingReturnsTheFirstError) {
  Capture log;
  driver d;
  // A port that was just found free has no listener, so the connection is refused by the system
  // and no server error is involved.
  const int port = testbed::FreePort();
  Creds m = {{"user", "u"},
             {"pass", "secret-pw"},
             {"host", "127.0.0.1"},
             {"port", std::to_string(port)},
             {"db", "d"}};
  auto a = d.TryConnecting(m, "");
  EXPECT_FALSE(a.db);
  // Refused connections still carry an ErrorInfo, with a kind other than kServer. TryConnecting
  // therefore skips the TLS and database rescues for them.
  ASSERT_TRUE(pq::Info(a.err));
  EXPECT_EQ(pq::Info(a.err)->kind, pq::ErrorKind::kRefused);
  EXPECT_NE(log->Find("connection failed for u:****@127.0.0.1:"), "") << log->All();
  // The failure lines print the credentials, so the whole log is searched for the password and not
  // just the line matched above.
  EXPECT_EQ(log->All().find("secret-pw"), std::string::npos);
}

// A server that accepts TCP logins only over TLS.
TEST(TryConnecting, ClearTextRefusalIsRetriedWithTLS) {
  std::string error;
  testbed::PgOptions opts;
  opts.ssl = true;
  // The TCP rule is "hostssl" only, so a clear-text login matches no rule and is refused with
  // 28000. The "local" rule keeps the Unix socket open without a password.
  opts.hba = {"local all all trust", "hostssl all all 127.0.0.1/32 md5"};
  auto pg = PgCluster::Start(opts, &error);
  ASSERT_TRUE(pg) << error;
  Capture log;
  driver d;
  auto a = d.TryConnecting(Superuser(*pg), "");
  ASSERT_TRUE(a.db) << log->All();
  // The handle works, yet the error is that of the first candidate's clear-text attempt: `result`
  // is set before the retry and not cleared by it.
  EXPECT_EQ(pq::SQLState(a.err), "28000");
  EXPECT_EQ(a.creds.at("sslMode"), "require");
  std::string line = log->Find("authenticated with creds");
  EXPECT_TRUE(line.ends_with(" forcing SSL\n")) << line;
  // Asks the server about the current session, so the check does not rest on the client's own
  // settings.
  EXPECT_EQ(QueryText(a.db, "SELECT ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()"),
            "true");
  (void)a.db.Close();

  // A configured CA stays in force for the retry: the server's own
  // certificate passes, another authority's does not.
  Creds with_ca = Superuser(*pg);
  // The map has no "sslEnabled", so the first attempt ignores the CA and goes out in clear text.
  // The CA takes effect only in the retry, which copies it into the TLS settings.
  with_ca["sslCA"] = pg->data_dir() + "/server.crt";
  auto ok = d.TryConnecting(with_ca, "");
  ASSERT_TRUE(ok.db) << log->All();
  EXPECT_EQ(ok.creds.at("sslCA"), with_ca["sslCA"]);
  (void)ok.db.Close();

  testbed::TempDir other;
  // Makes a throwaway self-signed certificate under another name. The server's certificate was not
  // issued by it, so verification against it has to fail.
  ASSERT_EQ(testbed::RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                 "-days", "2", "-subj", "/CN=other", "-keyout",
                                 other.path() + "/k.pem", "-out", other.path() + "/c.pem"}),
            0);
  with_ca["sslCA"] = other.path() + "/c.pem";
  // The failed retry is reported with Debugf, which the usual level would not let through to the
  // sink.
  log::SetLevel(6);
  auto refused = d.TryConnecting(with_ca, "");
  log::SetLevel(4);
  EXPECT_FALSE(refused.db);
  EXPECT_NE(log->Find("SSL retry failed"), "");
  EXPECT_NE(log->All().find("certificate verify failed"), std::string::npos);
}

TEST(Password, SixteenCharactersOfTheAlphabet) {
  // The output is random, so one sample could miss a stray character; fifty passwords make 800
  // characters to check.
  for (int i = 0; i < 50; ++i) {
    auto p = password::Generate(16);
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(p->size(), 16u);
    EXPECT_EQ(
        p->find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-"),
        std::string::npos)
        << *p;
  }
  auto v = password::Encrypt("pw", "quorlax", "scram-sha-256");
  ASSERT_TRUE(v.ok()) << v.error().message();
  // PostgreSQL's stored form starts with the mechanism and the iteration count, here 4096,
  // followed by salt and keys.
  EXPECT_EQ(v->rfind("SCRAM-SHA-256$4096:", 0), 0u) << *v;
  // The verifier is placed between single quotes in CREATE ROLE, so a quote inside it would end
  // the literal early.
  EXPECT_EQ(v->find('\''), std::string::npos);
  // An unknown method must give an error; falling back to plain text would put the password into
  // the statement.
  EXPECT_FALSE(password::Encrypt("pw", "quorlax", "rot13").ok());
}

// Stands in for the service that stores credentials: it hands out `give`, whatever the host, and
// records what the loop stores and reports. Each call answers as received with status 200, so the
// tests see only database failures. The mutex guards the fields during calls; tests read them
// after ConnectToDB has returned.
struct FakeBackend : metricagent::CredentialsBackend {
  std::mutex mu;
  Creds give;
  std::vector<Creds> stored;
  std::vector<api_client::Assert> asserts;
  rt::Error GetCredentials(uint64_t, std::string_view, Creds* out, Response* resp) override {
    std::lock_guard<std::mutex> l(mu);
    resp->received = true;
    resp->status = 200;
    resp->credential_type = "api";
    *out = give;
    return {};
  }
  rt::Error SetCredentials(uint64_t, std::string_view, const Creds& c, Response* resp) override {
    std::lock_guard<std::mutex> l(mu);
    stored.push_back(c);
    resp->received = true;
    resp->status = 200;
    return {};
  }
  rt::Error CreateAsserts(const std::vector<api_client::Assert>& a) override {
    std::lock_guard<std::mutex> l(mu);
    asserts.insert(asserts.end(), a.begin(), a.end());
    return {};
  }
};

// A cluster of its own: the role is cluster-wide, and its log records
// every statement.
class Role : public ::testing::Test {
 protected:
  // The cluster is started once for the suite, so its tests share one role and one log. They must
  // not rely on the role being absent.
  static void SetUpTestSuite() {
    std::string error;
    testbed::PgOptions opts;
    // Logging all statements makes it possible to assert what was sent and what was not. The
    // encryption setting fixes the verifier format that the CREATE ROLE check expects.
    opts.settings = {{"log_statement", "'all'"}, {"password_encryption", "'scram-sha-256'"}};
    // Ownership passes from the smart pointer to the static member, and TearDownTestSuite deletes
    // it. After a failed start it is null, which delete accepts.
    pg_ = PgCluster::Start(opts, &error).release();
    ASSERT_TRUE(pg_) << error;
  }
  static void TearDownTestSuite() { delete pg_; }
  // Trailing newlines are cut so that results compare with plain literals. Columns stay separated
  // by "|".
  std::string Psql(const std::string& sql) {
    std::string out;
    pg_->Psql(sql, &out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Reads the file afresh on each call, so the result holds what the server had written by then.
  std::string ServerLog() {
    std::ifstream in(pg_->log_path());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static PgCluster* pg_;
};
PgCluster* Role::pg_ = nullptr;

TEST_F(Role, AdministratorCredentialsBecomeTheMonitoringRole) {
  checkin::testing::Reset();
  FakeBackend backend;
  backend.give = Superuser(*pg_);
  // Marks the credentials as an administrator's. The loop then sets up the monitoring role and
  // connects with that role instead.
  backend.give["root"] = "true";
  metricagent::ConnectSettings s;
  s.host_id = 3;
  s.backend = &backend;
  s.uptime = [] { return 1000; };
  driver d;
  rt::Chan<int> cancel(0);
  auto c = metricagent::ConnectToDB(d, s, std::nullopt, cancel);
  ASSERT_TRUE(c);
  ASSERT_EQ(backend.stored.size(), 1u);
  const Creds& role = backend.stored[0];
  // Six keys were handed out, the root mark included, and five are stored.
  EXPECT_EQ(role.size(), 5u);
  EXPECT_EQ(role.at("user"), "quorlax");
  const std::string pass = role.at("pass");
  EXPECT_EQ(pass.size(), 16u);
  EXPECT_EQ(role.at("db"), "postgres");
  EXPECT_EQ(c->creds.at("user"), "quorlax");
  // Asks the server who is logged in, so the handle itself and not just the returned map is shown
  // to belong to the new role.
  EXPECT_EQ(QueryText(c->db, "SELECT current_user::text"), "quorlax");
  EXPECT_EQ(QueryText(c->db, "SHOW transaction_read_only"), "on");
  // The role reads through the helper functions.
  EXPECT_EQ(QueryText(c->db, "SELECT * FROM quorlax.get_func_version()"), "PG96-20181010");
  (void)c->db.Close();

  // Psql prints booleans as t or f in column order: the role can log in and inherits, but cannot
  // create databases or roles and is no superuser.
  EXPECT_EQ(Psql("SELECT rolcanlogin, rolinherit, rolcreatedb, rolcreaterole, rolsuper FROM "
                 "pg_roles WHERE rolname = 'quorlax'"),
            "t|t|f|f|f");
  EXPECT_EQ(Psql("SELECT has_schema_privilege('quorlax', 'quorlax', 'USAGE')"), "t");
  const std::string log = ServerLog();
  // With all statements logged, a password sent as plain text would appear here. Its absence shows
  // that the verifier was sent in its place.
  EXPECT_EQ(log.find(pass), std::string::npos);
  EXPECT_NE(log.find("CREATE ROLE quorlax NOCREATEDB NOCREATEROLE INHERIT LOGIN PASSWORD "
                     "'SCRAM-SHA-256$"),
            std::string::npos);
  // Statements of the connection checks carry the comment prefix; the role
  // statements go without it.
  EXPECT_NE(log.find("/*qxopts=sampleexplain*/ SET SESSION CHARACTERISTICS AS TRANSACTION "
                     "ISOLATION LEVEL READ COMMITTED READ ONLY"),
            std::string::npos);
  // ConnectToDB's own connections are not quiet, so this query ran on them as well as the
  // read-only statement.
  EXPECT_NE(log.find("/*qxopts=sampleexplain*/ SELECT version(), current_user"), std::string::npos);
  EXPECT_NE(log.find("/*qxopts=sampleexplain*/ show server_version"), std::string::npos);
  EXPECT_EQ(log.find("*/ CREATE ROLE"), std::string::npos);
  ASSERT_FALSE(backend.asserts.empty());
  EXPECT_TRUE(backend.asserts.back().Passed);

  // A second set-up finds the role and gives it a new password.
  auto again = SetupUser(Superuser(*pg_), false);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_NE(again->at("pass"), pass);
  auto db = getDB(*again, true, true);
  ASSERT_TRUE(db.ok()) << db.error().message();
  (void)db->Close();
}

TEST_F(Role, OffHostSetUpGivesTheRoleEveryStatementText) {
  auto creds = SetupUser(Superuser(*pg_), true);
  ASSERT_TRUE(creds.ok()) << creds.error().message();
  // Definer's rights, a fixed search_path, and only the monitoring role may
  // call them.
  for (const char* fn : {"get_stat_queries", "get_stat_queries_pk"}) {
    // Expected "t|...|t|f": definer's rights on, the search path fixed, the role may execute,
    // PUBLIC may not. The last one needs an explicit revoke, because PostgreSQL grants EXECUTE on
    // new functions to PUBLIC by default.
    EXPECT_EQ(Psql(std::string("SELECT p.prosecdef, array_to_string(p.proconfig, ';'), "
                               "has_function_privilege('quorlax', p.oid, 'EXECUTE'), "
                               "has_function_privilege('public', p.oid, 'EXECUTE') "
                               "FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace "
                               "WHERE n.nspname = 'quorlax' AND p.proname = '") +
                   fn + "'"),
              "t|search_path=pg_catalog, pg_temp|t|f")
        << fn;
  }
  // Contains no constants, so pg_stat_statements stores the text unchanged and it can be found by
  // equality. The alias keeps it distinct from other statements.
  const std::string known = "SELECT pg_backend_pid() AS qx_role_known";
  Psql(known);
  // Builds the key as "userid,dbid,queryid", the form that get_stat_queries_pk takes in its array.
  const std::string pk = Psql(
      "SELECT userid || ',' || dbid || ',' || queryid FROM pg_stat_statements WHERE query = '" +
      known + "'");
  // The other function finds the same statement by the MD5 of its text.
  const std::string md5 = Psql("SELECT md5('" + known + "')");
  auto db = getDB(*creds, true, true);
  ASSERT_TRUE(db.ok()) << db.error().message();
  // The role sees no other role's text directly.
  EXPECT_EQ(
      QueryText(*db, "SELECT count(*)::text FROM pg_stat_statements WHERE query = '" + known + "'"),
      "0");
  EXPECT_EQ(QueryText(*db, "SELECT c2 FROM quorlax.get_stat_queries_pk(ARRAY['" + pk + "'])"),
            known);
  EXPECT_EQ(QueryText(*db, "SELECT c2 FROM quorlax.get_stat_queries(ARRAY['" + md5 + "'])"), known);
  auto rows = db->Query("SELECT * FROM quorlax.get_stat_statements_pk() LIMIT 1");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  EXPECT_EQ(rows->Columns().size(), 18u);
  (void)rows->Close();
  (void)db->Close();
}

TEST_F(Role, ErrorsNameTheFailingStep) {
  Creds bad = Superuser(*pg_);
  bad["pass"] = "wrong";
  auto r = SetupUser(bad, false);
  ASSERT_FALSE(r.ok());
  // Matching from position 0 pins the step's name to the front of the message, with the driver's
  // "pq: " error after it.
  EXPECT_EQ(r.error().message().rfind("error connecting to DB as root in SetupUser: pq: ", 0), 0u)
      << r.error().message();
}

class FileLoop : public ::testing::Test {
 protected:
  // Opening the stream truncates the file, so a second call replaces the credentials. Values are
  // written without escaping and must not contain quotes or backslashes.
  void Write(const Creds& m) {
    std::ofstream out(path_);
    out << "{";
    const char* sep = "";
    for (const auto& [k, v] : m) {
      out << sep << '"' << k << "\":\"" << v << '"';
      sep = ",";
    }
    out << "}";
  }
  testbed::TempDir dir_;
  // Must stay below dir_: members are initialized in the order of declaration, and the path is
  // built from the directory.
  std::string path_ = dir_.path() + "/creds.json";
};

TEST_F(FileLoop, WrongPasswordBacksOffUntilTheFileIsFixed) {
  checkin::testing::Reset();
  PgCluster& pg = PgCluster::Shared();
  Creds m = Superuser(pg);
  m["pass"] = "wrong";
  Write(m);
  FakeBackend backend;
  metricagent::ConnectSettings s;
  s.backend = &backend;
  s.credentials_file = path_;
  s.uptime = [] { return 1000; };
  std::vector<int64_t> waits;
  // Replaces the real waiting, so the test takes no backoff time. It notes each duration in
  // seconds and returns false, which lets the loop go on to its next attempt.
  s.wait = [&](rt::Duration d, const rt::Chan<int>&) {
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    // Corrects the file during the fourth wait, so attempts one to four fail and the fifth reads
    // the right password.
    if (waits.size() == 4) Write(Superuser(pg));
    return false;
  };
  driver d;
  rt::Chan<int> cancel(0);
  Capture log;
  auto c = metricagent::ConnectToDB(d, s, std::nullopt, cancel);
  ASSERT_TRUE(c) << log->All();
  EXPECT_EQ(waits, (std::vector<int64_t>{5, 10, 30, 61}));
  // One report per attempt: four failures at indexes 0 to 3, then the success at index 4.
  ASSERT_EQ(backend.asserts.size(), 5u);
  EXPECT_EQ(backend.asserts[0].Message.rfind(
                "Could not connect to database using provided file credentials: pq: password "
                "authentication failed for user \"postgres\"",
                0),
            0u)
      << backend.asserts[0].Message;
  EXPECT_TRUE(backend.asserts[4].Passed);
  // The wrong password is itself the word "wrong", so this search shows that the failure lines do
  // not reveal it.
  EXPECT_EQ(log->All().find("wrong"), std::string::npos);
  (void)c->db.Close();
}

// With fetch_config off a failed attempt ends the process instead of waiting for better
// credentials, so it has to be tested in a child process.
TEST_F(FileLoop, WithoutFetchConfigAFailedAttemptExitsWithStatusTwo) {
  Creds m = {{"user", "agent"},
             {"pass", "secret-pw"},
             {"host", "127.0.0.1"},
             {"port", std::to_string(testbed::FreePort())},
             {"db", "d"}};
  Write(m);
  metricagent::ConnectSettings s;
  s.fetch_config = false;
  s.credentials_file = path_;
  // Has no part in the login itself but must appear in the exit message, in the second pair of
  // braces.
  s.bindings = "127.0.0.1:1";
  driver d;
  rt::Chan<int> cancel(0);
  // In this style the child starts the test binary again and runs the test from the top, which
  // avoids forking a process that may have threads. The child picks its own free port, so the
  // pattern accepts digits there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(metricagent::ConnectToDB(d, s, std::nullopt, cancel), ::testing::ExitedWithCode(2),
              "cannot connect to db @ \\{agent:\\*\\*\\*\\*@127\\.0\\.0\\.1:[0-9]+/d\\} \\+ "
              "\\{127\\.0\\.0\\.1:1\\} : dial tcp");
}

}  // namespace
}  // namespace qx::main
