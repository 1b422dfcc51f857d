/*
 * Brings a handle up in steps: open, ping, read-only session statement, version query, DateStyle.
 * Refusals from the ping onwards are checked for the marks of a PgBouncer, and a match sets one
 * process-wide flag that later calls consult both when building parameters and when choosing
 * steps. A refusal of start-up parameters fails the current call, so the caller has to build a new
 * config and try again. A refusal by the admin console leaves the session usable, and the handle
 * is returned as it stands.
 */
#include "qx_pgsql_metrics/connect_db.h"

#include <cstdlib>
#include <string>

#include "common/atomic.h"
#include "dbcontrol/pq/error.h"
#include "log/log.h"
#include "metricagent/prefix.h"
#include "sys/ps/ps.h"

namespace qx::main {
namespace {

common::AtomicBool is_pgbouncer(false);

// A missing key and an empty value give the same result, so callers treat both as not set.
std::string Get(const Creds& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// The server's error code and primary message; false for other errors.
bool ServerError(const rt::Error& err, std::string* code, std::string* message) {
  const pq::ErrorInfo* info = pq::Info(err);
  if (info == nullptr || info->kind != pq::ErrorKind::kServer) return false;
  *code = info->code;
  *message = info->message;
  return true;
}

// PgBouncer refuses start-up parameters it does not know: by name for
// extra_float_digits and statement_timeout, and as "options", in which this
// access layer sends the run-time parameters.
bool RefusedStartupParameter(const rt::Error& err) {
  std::string code, msg;
  // 08P01 is the general protocol violation code, so the message text has to settle which refusal
  // this was.
  return ServerError(err, &code, &msg) && code == "08P01" &&
         (Contains(msg, "extra_float_digits") || Contains(msg, "statement_timeout") ||
          Contains(msg, "unsupported startup parameter"));
}

// The admin console answers SQL it does not know with a pointer to SHOW HELP.
bool AdminConsoleRefusal(const rt::Error& err) {
  std::string code, msg;
  return ServerError(err, &code, &msg) && code == "08P01" && Contains(msg, "SHOW HELP");
}

struct RestoreNamespace {
  std::function<void()> restore;
  // Runs on each return path of dbConnect, so the namespace is put back after a failure as well as
  // after a success.
  ~RestoreNamespace() {
    if (restore) restore();
  }
};

}  // namespace

bool IsPgBouncer() { return is_pgbouncer.Get(); }

void detectPgBouncer(std::string_view label) {
  // A true result means the flag was already on, so the log line and the switch below are not
  // repeated.
  if (is_pgbouncer.Set(true)) return;
  log::Printf("PgBouncer detected (%s)", label);
  pq::OmitExtraFloatDigits();
}

pq::Config dbConfig(const Creds& m) {
  pq::Config cfg;
  pq::Params& p = cfg.params;
  const std::string mode = Get(m, "sslMode");
  if (Get(m, "sslEnabled") == "true" && !mode.empty() && mode != "disable") {
    p.emplace_back("sslmode", mode);
    for (const auto& [key, param] : {std::pair{"sslCert", "sslcert"}, std::pair{"sslKey", "sslkey"},
                                     std::pair{"sslCA", "sslrootcert"}}) {
      if (std::string v = Get(m, key); !v.empty()) p.emplace_back(param, v);
    }
  } else {
    p.emplace_back("sslmode", "disable");
  }
  std::string host = Get(m, "host");
  // "[::1]" has five characters, and substr(1, 3) leaves "::1". A bare "[]" is too short for the
  // test and stays as it is.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // With a non-empty PGHOST the host parameter is left out altogether; the variable's value is not
  // copied here.
  if (host.empty()) {
    const char* env = std::getenv("PGHOST");
    if (env == nullptr || *env == '\0') host = "localhost";
  }
  if (!host.empty()) p.emplace_back("host", host);
  for (const auto& [key, param] : {std::pair{"port", "port"}, std::pair{"user", "user"},
                                   std::pair{"pass", "password"}, std::pair{"db", "dbname"}}) {
    if (std::string v = Get(m, key); !v.empty()) p.emplace_back(param, v);
  }
  // The flag is read when the config is built. A config made before the detection still carries
  // the timeout, so it must be rebuilt rather than reused.
  if (!IsPgBouncer()) cfg.runtime.emplace_back("statement_timeout", "10000");
  return cfg;
}

rt::Result<dbcontrol::DB> getDB(const Creds& m, bool quiet, bool readOnly) {
  log::Debugf("trying credentials: %#v", common::MaskPass(m));
  return dbConnect(dbConfig(m), quiet, readOnly);
}

rt::Result<dbcontrol::DB> dbConnect(const pq::Config& cfg, bool quiet, bool readOnly) {
  // Declared before the handle and held until return, because the first connection is made by the
  // ping and not only by what Open does.
  RestoreNamespace ns{ps::SetDefaultNetNamespace()};
  auto opened = dbcontrol::DB::Open(cfg);
  if (!opened.ok()) {
    log::Debug("can't open:", opened.error());
    return opened.error();
  }
  dbcontrol::DB db = std::move(opened).value();
  if (rt::Error err = db.Ping()) {
    log::Debug("can't connect:", err);
    (void)db.Close();
    // The config in hand still holds the refused parameters, so there is no second try here. The
    // error goes back, and TryConnecting notices the changed flag.
    if (!IsPgBouncer() && RefusedStartupParameter(err)) detectPgBouncer("conn");
    return err;
  }
  if (IsPgBouncer()) return db;
  const std::string& prefix = metricagent::SQLCommentPrefix();
  if (readOnly) {
    // A session statement, so that sessions the handle opens later (after
    // a reconnect) are read-only too.
    rt::Error err = db.AddSessionStatement(
        prefix +
        "SET SESSION CHARACTERISTICS AS TRANSACTION ISOLATION LEVEL READ COMMITTED READ ONLY");
    // The console answered over a working connection, so the handle is kept. This path is reached
    // when PgBouncer was set to ignore the start-up parameters.
    if (err && AdminConsoleRefusal(err)) {
      detectPgBouncer("trx query");
      return db;
    }
    if (err) {
      log::Print("can't set trx isolation:", err);
      (void)db.Close();
      return err;
    }
  }
  // Being quiet is not enough to skip the query: quiet with a writable handle still runs it, quiet
  // with a read-only one does not.
  if (!(quiet && readOnly)) {
    std::string version, user;
    rt::Error err = db.QueryRow(prefix + "SELECT version(), current_user").Scan(version, user);
    if (err && AdminConsoleRefusal(err)) {
      detectPgBouncer("version query");
      return db;
    }
    if (err) {
      log::Debug("can't connect:", err);
      (void)db.Close();
      return err;
    }
    log::Printf("connected to PostgreSQL server version '%s' as %s", version, user);
  }
  // Timestamps are read in the ISO form with their offset, whatever the
  // server's or the role's default; replayed on every new session.
  if (rt::Error err = db.AddSessionStatement(prefix + "SET DateStyle = ISO")) {
    if (AdminConsoleRefusal(err)) {
      detectPgBouncer("datestyle query");
      return db;
    }
    log::Print("can't set DateStyle:", err);
    (void)db.Close();
    return err;
  }
  return db;
}

}  // namespace qx::main
