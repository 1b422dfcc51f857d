// What the PgBouncer collectors need of the admin console: the column
// layout of a SHOW command, rows read by column name, and the console's
// settings (SHOW CONFIG), kept process-wide.
//
// Console commands go out as they are, without the SQL comment prefix.
// The settings map is written by the pool collector only and read by any
// task under its mutex.
#ifndef QX_MAIN_PGBOUNCER_CONSOLE_H_
#define QX_MAIN_PGBOUNCER_CONSOLE_H_

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errlogger.h"
#include "dbcontrol/dbcontrol.h"
#include "qx_pgsql_metrics/fault_observation.h"
#include "rt/chan.h"
#include "rt/error.h"

namespace qx::main {

// The column names `command` answers with; the result is closed at once.
// A failure reads "%q query failed: %s".
rt::Result<std::vector<std::string>> QueryColumns(dbcontrol::DB& db, std::string_view command);

// Checks `columns` (of `command`) against `expected`: they must be a
// non-empty prefix of it. Returns how many there are, or the error ("%q
// resulted in %d>%d columns: %v", "%q resulted in zero columns", "%q
// unexpected column %d: %v").
rt::Result<int> CheckColumns(std::string_view command, const std::vector<std::string>& columns,
                             std::span<const std::string_view> expected);

// QueryColumns then CheckColumns.
rt::Result<int> checkQueryColumns(dbcontrol::DB& db, std::string_view command,
                                  std::span<const std::string_view> expected);

// True when every name of `wanted` is among `columns`.
bool HasColumns(const std::vector<std::string>& columns, std::span<const std::string_view> wanted);

// One console row, its values looked up by column name.
class ConsoleRow {
 public:
  explicit ConsoleRow(std::vector<std::string> columns);
  // Reads the current row of `rows`.
  rt::Error Scan(dbcontrol::Rows& rows);
  // The number in column `name`; 0 when the layout has no such column. A
  // NULL or a text that is no number is an error.
  rt::Result<double> Number(std::string_view name) const;
  // The text of column `name`; nothing for NULL or no such column.
  std::optional<std::string> Text(std::string_view name) const;

 private:
  const std::optional<std::string>* Find(std::string_view name) const;
  std::vector<std::string> columns_;
  std::vector<std::optional<std::string>> values_;
};

// Runs `command` and hands each row to `add`. A failed command, a row that
// does not scan or that `add` refuses, and an iteration error are logged
// through `errs`. Returns false when the command failed; *all_rows is false
// when any row was left out.
bool ReadConsoleRows(dbcontrol::DB& db, std::string_view command, common::ErrLogger& errs,
                     const std::function<rt::Error(const ConsoleRow&)>& add, bool* all_rows);

// Offers `obs` without waiting (a nil channel takes nothing); false when it
// was full, after logging "unable to send <what> to fault detection channel".
bool OfferObservation(const rt::Chan<faultObservation>& obs, faultObservation o,
                      std::string_view what);

// Reads SHOW CONFIG into the process-wide settings. While they are empty
// the layout is checked first: `key`, `value`, `changeable` as a prefix of
// exactly three columns, or any layout holding `key` and `value`. Rows
// with a NULL value are skipped. True when the map was replaced; any
// failure keeps the previous one.
bool loadPgBouncerOpts(dbcontrol::DB& db);

// A copy of the settings last loaded (empty before the first load).
std::map<std::string, std::string> PgBouncerOpts();

namespace testing {
void ResetPgBouncerOpts();
}  // namespace testing

}  // namespace qx::main

#endif  // QX_MAIN_PGBOUNCER_CONSOLE_H_
