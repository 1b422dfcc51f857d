/*
 * Asks a server's catalogs what it offers, so that callers can choose statements that will work
 * there. The helper check first looks the function up and then, if given one, runs a test
 * statement, whose outcome decides the answer. Failures are logged here and turned into "not
 * found", false or an empty set, so a caller gets no error to handle and can't tell a missing
 * object from a failed lookup.
 */
#include "qx_pgsql_metrics/statements/probe.h"

#include <vector>

#include "log/log.h"
#include "metricagent/prefix.h"
#include "rt/fmt.h"
#include "rt/task.h"

namespace qx::statements {
namespace {

// Counts tries, not retries: eleven failures mean ten pauses, about 100 seconds at the default
// pause.
constexpr int kColumnTries = 11;

// Entries of a proargnames text: none for NULL, else the pieces between
// commas once the braces are stripped (so "{}" counts one).
unsigned CountArgNames(const std::optional<std::string>& names) {
  if (!names) return 0;
  std::string_view s = *names;
  while (!s.empty() && (s.front() == '{' || s.front() == '}')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '{' || s.back() == '}')) s.remove_suffix(1);
  // One more than the commas: "{a,b,c}" is stripped to "a,b,c", whose two commas give 3.
  unsigned n = 1;
  for (char c : s) n += c == ',';
  return n;
}

}  // namespace

PgProc ProbePgProc(dbcontrol::DB& db, std::string_view schema, std::string_view name) {
  PgProc out;
  rt::Error err = db.QueryRow(metricagent::SQLCommentPrefix() +
                                  "SELECT p.proargnames FROM pg_catalog.pg_proc p "
                                  "JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace "
                                  "WHERE n.nspname = $1 AND p.proname = $2 LIMIT 1",
                              schema, name)
                      .Scan(out.proargnames);
  // No row is an ordinary answer, so it is told apart before the general error check, which would
  // log it as a warning.
  if (err.Is(pq::ErrNoRows())) {
    log::Printf("function %s not found", name);
    return {};
  }
  if (err) {
    log::Warnf("error checking function %s: %s", name, err);
    return {};
  }
  // Set once the scan has succeeded, even if proargnames itself was NULL.
  out.found = true;
  return out;
}

bool probeDBFunction(dbcontrol::DB& db, std::string_view name, std::string_view test_statement,
                     unsigned width) {
  PgProc proc = ProbePgProc(db, kHelperSchema, name);
  if (!proc.found) return false;
  if (unsigned n = CountArgNames(proc.proargnames); n != width) {
    log::Printf("Expected args+res width %d for function %s but it's %d ('%s')", width, name, n,
                proc.proargnames.value_or(""));
  }
  if (!test_statement.empty()) {
    // Optional, so that a NULL answer still scans and counts as a working function.
    std::optional<std::string> value;
    rt::Error err =
        db.QueryRow(metricagent::SQLCommentPrefix() + std::string(test_statement)).Scan(value);
    if (err) {
      log::Warnf("error testing function %s: %s", name, err);
      return false;
    }
  }
  return true;
}

std::set<std::string> getTableColumns(dbcontrol::DB& db, std::string_view view,
                                      rt::Duration retry_pause) {
  // LIMIT 0 gives the names without running the view: pg_stat_statements
  // would otherwise read (and may spill) its whole text file.
  const std::string sql =
      rt::Sprint(metricagent::SQLCommentPrefix(), "SELECT * FROM ", view, " LIMIT 0");
  // The loop has no end condition of its own; it ends by one of the two returns.
  for (int attempt = 1;; ++attempt) {
    auto rows = db.Query(sql);
    if (!rows.ok()) {
      if (attempt < kColumnTries) {
        log::Println("Error trying to fetch", view, "columns:", rows.error());
        // Blocks the calling task for the whole pause.
        rt::Sleep(retry_pause);
        continue;
      }
      log::Warnln("Fatal error fetching", view, "columns:", rows.error());
      return {};
    }
    // The names are copied out before the rows are closed.
    std::vector<std::string> names = rows->Columns();
    (void)rows->Close();
    log::Debugln(view, "columns:", names);
    return {names.begin(), names.end()};
  }
}

std::string paramString(unsigned n) {
  std::string out;
  for (unsigned i = 1; i <= n; ++i) {
    if (i > 1) out += ',';
    out += rt::Sprint("$", i);
  }
  return out;
}

}  // namespace qx::statements
