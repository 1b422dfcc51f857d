/*
 * Picks the statements that suit the server, then runs them on it. The version is read first and
 * the sets are chosen before anything is changed, so a version without a set ends the installation
 * with nothing created. The schema comes next, on the handle itself and outside the transaction,
 * which is why it outlives a failed set. Inside the transaction the on-host statements run first,
 * then the off-host ones, then the REVOKE; the first error rolls them back and is returned.
 */
#include "qx_pgsql_metrics/helper_funcs/setup.h"

#include <optional>
#include <string_view>

#include "log/log.h"
#include "qx_pgsql_metrics/helper_funcs/dbversion.h"
#include "rt/fmt.h"

namespace qx::helper_funcs {
namespace {

// Doubles a quote inside the name, as SQL asks of a quoted identifier: a"b becomes "a""b".
std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// pg_stat_statements as the off-host bodies must name it: qualified by the
// schema the extension was created in. Without the extension the bare name
// stays, and creating the functions fails with the server's own error.
std::string StatStatementsView(dbcontrol::DB& db) {
  std::string schema;
  rt::Error err = db.QueryRow(
                        "SELECT n.nspname FROM pg_extension e "
                        "JOIN pg_namespace n ON n.oid = e.extnamespace "
                        "WHERE e.extname = 'pg_stat_statements'")
                      .Scan(schema);
  // A missing row and a failed query are not told apart: both end in the bare name.
  if (err) return "pg_stat_statements";
  return QuoteIdent(schema) + ".pg_stat_statements";
}

// Creates schema quorlax unless it exists, and makes sure the installing
// role owns it.
rt::Error EnsureSchema(dbcontrol::DB& db) {
  // IF NOT EXISTS also succeeds on a schema that another role made, so success here says nothing
  // about the owner and it has to be read back.
  if (auto r = db.Exec("CREATE SCHEMA IF NOT EXISTS quorlax"); !r.ok()) return r.error();
  std::string owner, me;
  rt::Error err = db.QueryRow(
                        "SELECT pg_get_userbyid(nspowner), current_user::text FROM pg_namespace "
                        "WHERE nspname = 'quorlax'")
                      .Scan(owner, me);
  if (err) return err;
  if (owner != me) {
    return rt::Errorf("schema quorlax is owned by role %q, not by the installing role %q", owner,
                      me);
  }
  return {};
}

}  // namespace

rt::Result<CompatibleFunctions> getCompatibleFunctions(const version::Version& db_version,
                                                       const Catalogue& catalogue) {
  CompatibleFunctions best{version::Must("0.0.0"), {}};
  // The map orders its keys as text, "13" and "17" before "8.4", so the last match is not the
  // highest and each key is compared as a version. For server 15.4.0 the off-host key 13 is taken
  // first, 17 is above the server, and 8.4 to 9.4 no longer beat 13.
  for (const auto& [key, statements] : catalogue) {
    auto v = version::NewGeneric(key);
    if (!v.ok()) return v.error();
    if (v->GreaterThan(best.key) && !v->GreaterThan(db_version)) {
      best.key = *v;
      best.statements = statements;
    }
  }
  // No statements means that no key matched, since best starts out empty.
  if (best.statements.empty()) {
    return rt::Errorf("no compatible helper functions found for dbVersion: %s", db_version);
  }
  return best;
}

rt::Error SetupFunctions(dbcontrol::DB& db, bool remote) {
  auto db_version = GetDBVersion(db);
  if (!db_version.ok()) {
    return rt::Errorf("error fetching version in SetupFunctions: %s", db_version.error());
  }
  auto onhost = getCompatibleFunctions(*db_version, OnHostFunctions());
  if (!onhost.ok()) {
    return rt::Errorf("error finding compatible helper functions in SetupFunctions: %s",
                      onhost.error());
  }
  std::vector<std::string> statements = onhost->statements;
  if (remote) {
    auto offhost = getCompatibleFunctions(*db_version, OffHostFunctions(StatStatementsView(db)));
    if (!offhost.ok()) {
      return rt::Errorf("error finding compatible off-host helper functions in SetupFunctions: %s",
                        offhost.error());
    }
    statements.insert(statements.end(), offhost->statements.begin(), offhost->statements.end());
  }
  log::Printf("Installing version %s helper functions", onhost->key);

  if (rt::Error err = EnsureSchema(db)) {
    return rt::Errorf("error creating quorlax schema in SetupFunctions: %s", err);
  }
  auto tx = db.Begin();
  if (!tx.ok()) return rt::Errorf("error starting transaction in SetupFunctions: %s", tx.error());
  // New functions are executable by PUBLIC; they run with the installer's
  // rights, so only the monitoring role may call them.
  statements.emplace_back("REVOKE EXECUTE ON ALL FUNCTIONS IN SCHEMA quorlax FROM PUBLIC");
  // ON ALL FUNCTIONS covers only functions that exist when it runs, so the REVOKE must stay the
  // last statement. In the same transaction it takes effect together with them: no other session
  // sees a new function that PUBLIC may still call.
  for (const std::string& s : statements) {
    if (auto r = tx->Exec(s); !r.ok()) {
      (void)tx->Rollback();
      return rt::Errorf("error creating helper function in SetupFunctions: %w", r.error());
    }
  }
  return tx->Commit();
}

}  // namespace qx::helper_funcs
