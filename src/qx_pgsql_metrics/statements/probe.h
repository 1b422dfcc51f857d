// Looking at what a server offers before reading from it: functions in a
// schema, whether a helper function can be called, the columns of a view.
// Every statement goes behind the SQL comment prefix. None of these takes a
// lock; each is safe from any task.
#ifndef QX_QX_PGSQL_METRICS_STATEMENTS_PROBE_H_
#define QX_QX_PGSQL_METRICS_STATEMENTS_PROBE_H_

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "dbcontrol/dbcontrol.h"
#include "rt/duration.h"

namespace qx::statements {

// The schema of the agent's helper functions.
inline constexpr std::string_view kHelperSchema = "quorlax";

struct PgProc {
  bool found = false;
  // The function's proargnames as the server prints the array ("{"",c1}");
  // nullopt when the column is NULL (no named arguments).
  std::optional<std::string> proargnames;
};

// Looks up function `name` in `schema` (both bound as parameters, so any
// text is safe). Not found logs "function %s not found"; a failed lookup
// logs "error checking function %s: %s" at WARN and also reads as not
// found.
PgProc ProbePgProc(dbcontrol::DB& db, std::string_view schema, std::string_view name);

// True when helper function `name` exists in schema quorlax and
// `test_statement` (when not empty) runs and gives one value. A number of
// entries in proargnames other than `width` is only logged.
bool probeDBFunction(dbcontrol::DB& db, std::string_view name, std::string_view test_statement,
                     unsigned width);

// The column names of `view` (a fixed, trusted name), read without running
// it. Tried up to 11 times with `retry_pause` between tries; the empty set
// when every try fails or the names cannot be read. Never fails.
std::set<std::string> getTableColumns(dbcontrol::DB& db, std::string_view view,
                                      rt::Duration retry_pause = std::chrono::seconds(10));

// "$1,$2,...,$n"; "" for 0.
std::string paramString(unsigned n);

}  // namespace qx::statements

#endif  // QX_QX_PGSQL_METRICS_STATEMENTS_PROBE_H_
