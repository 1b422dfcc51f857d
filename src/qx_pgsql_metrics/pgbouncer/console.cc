/*
 * Runs commands on the PgBouncer admin console and reads the answers by column name, so that
 * layouts with extra or absent columns can share one reader. QueryColumns fetches a layout, and
 * CheckColumns or HasColumns judges it. ReadConsoleRows passes one reused ConsoleRow to a
 * callback, logging a bad row and going on, whereas loadPgBouncerOpts gives up the whole answer on
 * a failure. The settings it loads sit in one map behind a mutex, which PgBouncerOpts copies out.
 */
#include "qx_pgsql_metrics/pgbouncer/console.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "dbcontrol/pq/value.h"
#include "log/log.h"
#include "rt/fmt.h"

namespace qx::main {

namespace {

struct Opts {
  std::mutex mu;
  std::map<std::string, std::string> values;
};

// The map is allocated on first use and not deleted, so a task that still reads settings while the
// process exits finds it alive.
Opts& TheOpts() {
  static Opts* o = new Opts;  // process-wide for the whole run
  return *o;
}

constexpr std::array<std::string_view, 3> kConfigColumns = {"key", "value", "changeable"};
constexpr std::array<std::string_view, 2> kConfigNeeded = {"key", "value"};

}  // namespace

rt::Result<std::vector<std::string>> QueryColumns(dbcontrol::DB& db, std::string_view command) {
  auto rows = db.Query(command);
  if (!rows.ok()) return rt::Errorf("%q query failed: %s", command, rows.error().message());
  std::vector<std::string> columns = rows->Columns();
  (void)rows->Close();
  return columns;
}

rt::Result<int> CheckColumns(std::string_view command, const std::vector<std::string>& columns,
                             std::span<const std::string_view> expected) {
  // The length is checked before the names so that expected[i] stays in range below. Four columns
  // against three expected give "4>3", while `key` and `value` alone pass and return 2.
  if (columns.size() > expected.size()) {
    return rt::Errorf("%q resulted in %d>%d columns: %v", command, columns.size(), expected.size(),
                      columns);
  }
  if (columns.empty()) return rt::Errorf("%q resulted in zero columns", command);
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] != expected[i]) {
      return rt::Errorf("%q unexpected column %d: %v", command, i, columns);
    }
  }
  return static_cast<int>(columns.size());
}

rt::Result<int> checkQueryColumns(dbcontrol::DB& db, std::string_view command,
                                  std::span<const std::string_view> expected) {
  auto columns = QueryColumns(db, command);
  if (!columns.ok()) return columns.error();
  return CheckColumns(command, *columns, expected);
}

bool HasColumns(const std::vector<std::string>& columns, std::span<const std::string_view> wanted) {
  return std::all_of(wanted.begin(), wanted.end(), [&](std::string_view w) {
    return std::find(columns.begin(), columns.end(), w) != columns.end();
  });
}

// columns_ is declared first and so is set first; values_ must take its size from the member, as
// the parameter has been moved from by then.
ConsoleRow::ConsoleRow(std::vector<std::string> columns)
    : columns_(std::move(columns)), values_(columns_.size()) {}

rt::Error ConsoleRow::Scan(dbcontrol::Rows& rows) {
  std::vector<pq::Dest> dest(values_.begin(), values_.end());
  return rows.ScanInto(dest);
}

const std::optional<std::string>* ConsoleRow::Find(std::string_view name) const {
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i] == name) return &values_[i];
  }
  return nullptr;
}

rt::Result<double> ConsoleRow::Number(std::string_view name) const {
  const std::optional<std::string>* v = Find(name);
  // An absent column counts as 0, so sums still work on layouts without it, but a NULL in a
  // present column is an error.
  if (v == nullptr) return 0.0;
  if (!v->has_value())
    return rt::Errorf("column %s: converting NULL to float64 is unsupported", name);
  double d = 0;
  if (std::string why = pq::ScanDouble(**v, &d); !why.empty()) {
    return rt::Errorf("column %s: %s", name, why);
  }
  return d;
}

std::optional<std::string> ConsoleRow::Text(std::string_view name) const {
  const std::optional<std::string>* v = Find(name);
  if (v == nullptr) return std::nullopt;
  return *v;
}

bool ReadConsoleRows(dbcontrol::DB& db, std::string_view command, common::ErrLogger& errs,
                     const std::function<rt::Error(const ConsoleRow&)>& add, bool* all_rows) {
  *all_rows = true;
  auto rows = db.Query(command);
  if (!rows.ok()) {
    errs.Update(rows.error());
    return false;
  }
  // This one object is refilled for each result row, so `add` must copy what it wants to keep.
  ConsoleRow row(rows->Columns());
  while (rows->Next()) {
    rt::Error err = row.Scan(*rows);
    if (!err) err = add(row);
    if (err) {
      errs.Update(err);
      *all_rows = false;
    }
  }
  if (rt::Error err = rows->Err()) {
    errs.Update(err);
    *all_rows = false;
  }
  (void)rows->Close();
  return true;
}

bool OfferObservation(const rt::Chan<faultObservation>& obs, faultObservation o,
                      std::string_view what) {
  if (obs.IsNil() || obs.TrySend(o)) return true;
  log::Println(rt::Sprintf("unable to send %s to fault detection channel", what));
  return false;
}

bool loadPgBouncerOpts(dbcontrol::DB& db) {
  constexpr std::string_view kCommand = "SHOW CONFIG";
  Opts& o = TheOpts();
  bool empty;
  {
    // The lock is held for this look only, so readers do not wait while the console answers.
    std::lock_guard<std::mutex> l(o.mu);
    empty = o.values.empty();
  }
  if (empty) {
    auto columns = QueryColumns(db, kCommand);
    if (!columns.ok()) return false;
    auto n = CheckColumns(kCommand, *columns, kConfigColumns);
    // Newer consoles add a `default` column before `changeable`.
    if (!(n.ok() && *n == 3) && !HasColumns(*columns, kConfigNeeded)) return false;
  }
  auto rows = db.Query(kCommand);
  if (!rows.ok()) return false;
  ConsoleRow row(rows->Columns());
  // Filled aside and moved in only after Err and Close report no error, so readers see either the
  // old map or the complete new one. A repeated key keeps its last value, and an answer without
  // rows empties the settings.
  std::map<std::string, std::string> fresh;
  while (rows->Next()) {
    if (row.Scan(*rows)) return false;
    auto key = row.Text("key");
    auto value = row.Text("value");
    if (!key || !value) continue;
    fresh[*key] = *value;
  }
  if (rows->Err() || rows->Close()) return false;
  std::lock_guard<std::mutex> l(o.mu);
  o.values = std::move(fresh);
  return true;
}

std::map<std::string, std::string> PgBouncerOpts() {
  Opts& o = TheOpts();
  std::lock_guard<std::mutex> l(o.mu);
  return o.values;
}

namespace testing {
void ResetPgBouncerOpts() {
  Opts& o = TheOpts();
  std::lock_guard<std::mutex> l(o.mu);
  o.values.clear();
}
}  // namespace testing

}  // namespace qx::main
