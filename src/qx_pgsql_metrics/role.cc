/*
 * Turns administrator credentials into a login for the agent over one connection. Control runs
 * straight down: connect, prepare the server, generate a password, create or update the role,
 * grant, return. The order matters, since the grants name the role and cover just the functions
 * that exist at that moment. The first failing step ends the run with its error, and once opened
 * the connection is closed on every return.
 */
#include "qx_pgsql_metrics/role.h"

#include <string>

#include "dbcontrol/pq/error.h"
#include "log/log.h"
#include "qx_pgsql_metrics/connect_db.h"
#include "qx_pgsql_metrics/helper_funcs/setup.h"
#include "qx_pgsql_metrics/role_password.h"
#include "rt/fmt.h"

namespace qx::main {
namespace {

// The SQL below spells this name out again in CREATE, ALTER and GRANT. Changing the constant alone
// would return credentials for a role that was not created.
constexpr std::string_view kRole = "quorlax";
constexpr int kPasswordLength = 16;

// A missing key reads as empty text, so an administrator map without "port" still yields a "port"
// entry, with "" as its value.
std::string Get(const common::Creds& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

struct CloseOnReturn {
  dbcontrol::DB& db;
  ~CloseOnReturn() { (void)db.Close(); }
};

// The verifier of `password` in the server's configured form.
rt::Result<std::string> Verifier(dbcontrol::DB& db, const std::string& password) {
  std::string algorithm;
  if (rt::Error err = db.QueryRow("SHOW password_encryption").Scan(algorithm)) return err;
  return password::Encrypt(password, kRole, algorithm);
}

rt::Error CreateRole(dbcontrol::DB& db, const std::string& password) {
  auto verifier = Verifier(db, password);
  if (!verifier.ok()) return verifier.error();
  // The verifier holds only base64, hex and "$:" characters: no quote.
  const std::string quoted = "'" + *verifier + "'";
  // The verifier is joined into the text because PostgreSQL takes no bind parameters in role
  // statements; that is why its character set matters.
  auto r = db.Exec("CREATE ROLE quorlax NOCREATEDB NOCREATEROLE INHERIT LOGIN PASSWORD " + quoted);
  if (r.ok()) return {};
  if (pq::SQLState(r.error()) != "42710") return r.error();  // 42710: role exists
  log::Debug("SetupUser: role quorlax exists; setting its new password");
  // ALTER changes the password alone; the other attributes of an existing role stay as they were.
  return db.Exec("ALTER ROLE quorlax PASSWORD " + quoted).error();
}

}  // namespace

rt::Result<common::Creds> SetupUser(const common::Creds& admin, bool offhost) {
  log::Println("received root credentials, setting up a monitoring user.");
  log::Debug("SetupUser: connecting with root credentials");
  auto opened = getDB(admin, true, false);
  if (!opened.ok()) {
    return rt::Errorf("error connecting to DB as root in SetupUser: %s", opened.error());
  }
  dbcontrol::DB db = std::move(opened).value();
  // Declared after db, so it is destroyed first and closes a handle that still exists.
  CloseOnReturn closer{db};

  if (offhost) {
    log::Debug("off-host install; ensuring pg_stat_statements extension is installed.");
    if (auto r = db.Exec("CREATE EXTENSION IF NOT EXISTS pg_stat_statements"); !r.ok()) {
      return rt::Errorf("error creating pg_stat_statements view in SetupUser: %s", r.error());
    }
  }
  log::Printf("setting up helper functions (remote=%t)", offhost);
  // Must come before the grants: GRANT ON ALL FUNCTIONS does not reach functions created later.
  if (rt::Error err = helper_funcs::SetupFunctions(db, offhost)) return err;

  auto password = password::Generate(kPasswordLength);
  if (!password.ok()) {
    return rt::Errorf("error generating user password in SetupUser: %s", password.error());
  }
  if (rt::Error err = CreateRole(db, *password)) {
    return rt::Errorf("error creating user in SetupUser: %s", err);
  }
  // The helper functions are not executable by PUBLIC; the role gets them here.
  for (std::string_view grant : {"GRANT USAGE ON SCHEMA quorlax TO quorlax",
                                 "GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA quorlax TO quorlax"}) {
    log::Debugln("SetupUser:", grant);
    if (auto r = db.Exec(grant); !r.ok()) {
      return rt::Errorf("error granting privileges to monitoring user in SetupUser: %s", r.error());
    }
  }
  log::Debug("SetupUser: user creation complete, returning credentials.");
  return common::Creds{{"user", std::string(kRole)},
                       {"pass", *password},
                       {"db", Get(admin, "db")},
                       {"host", Get(admin, "host")},
                       {"port", Get(admin, "port")}};
}

}  // namespace qx::main
