/*
 * Works out, against a live server, the SQL the processlist collector will run and which Column
 * each result position holds. One path reads pg_stat_activity directly and picks from the columns
 * the server turns out to have; the other calls helper functions that return fixed columns c1, c2
 * and so on. In both, the select list and the column list are built in step, because rows are
 * scanned by position. If the main statement cannot be used, the checkin state is set to an error
 * and no plan is returned, while a lock statement that fails its trial is logged and left empty,
 * so the rest still runs.
 */
#include "qx_pgsql_metrics/processlist/discovery.h"

#include <array>
#include <utility>

#include "action/action.h"
#include "log/log.h"
#include "metricagent/prefix.h"
#include "rt/fmt.h"
#include "rt/panic.h"

namespace qx::main::processlist {

namespace {

constexpr std::string_view kAction = "Query pg_stat_activity";
constexpr auto kMaxExpected = std::chrono::seconds(4);

// Server versions name the same thing differently, such as procpid and pid or current_query and
// query, so several names lead to one Column. A server column not listed here is left out of the
// statement. The array size has to change with the entries.
constexpr std::array<std::pair<std::string_view, Column>, 15> kKnown{{
    {"usename", Column::kUsename},
    {"datname", Column::kDatname},
    {"application_name", Column::kApplicationName},
    {"xact_start", Column::kXactStart},
    {"query_start", Column::kQueryStart},
    {"state_change", Column::kStateChange},
    {"waiting", Column::kWaiting},
    {"wait_event_type", Column::kWaiting},
    {"state", Column::kState},
    {"current_query", Column::kQuery},
    {"query", Column::kQuery},
    {"procpid", Column::kPid},
    {"pid", Column::kPid},
    {"client_port", Column::kClientPort},
    {"now", Column::kNow},
}};

// The search goes on behind the inserted text, so a replacement that contains the pattern does not
// loop. The pattern must not be empty.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// The sessions that hold the locks the listed sessions wait for, with the
// number each blocks. A holder is any other session in a transaction that
// does not itself wait for a lock: idle in its transaction, it still holds
// what it took.
std::string BlockersTemplate(std::string_view pid_column, std::string_view holder) {
  // IS NOT DISTINCT FROM treats two nulls as equal. pg_locks leaves the columns that do not apply
  // to a lock type null, and a plain = would discard those pairs. The %s stays in the text for the
  // pid list of each tick.
  std::string t =
      "SELECT l2.pid, COUNT(DISTINCT l.pid) FROM pg_locks AS l JOIN pg_stat_activity AS a ON "
      "a.{pid}<>l.pid AND {holder} AND a.xact_start IS NOT NULL JOIN pg_locks AS l2 ON "
      "l2.pid=a.{pid} AND l2.locktype=l.locktype AND l2.granted AND l2.relation IS NOT DISTINCT "
      "FROM l.relation AND l2.database IS NOT DISTINCT FROM l.database AND l2.transactionid IS "
      "NOT DISTINCT FROM l.transactionid AND l2.virtualxid IS NOT DISTINCT FROM l.virtualxid AND "
      "l2.page IS NOT DISTINCT FROM l.page AND l2.classid IS NOT DISTINCT FROM l.classid AND "
      "l2.objid IS NOT DISTINCT FROM l.objid AND l2.objsubid IS NOT DISTINCT FROM l.objsubid "
      "WHERE NOT l.granted AND l.locktype IN ('advisory','object','relation','transactionid') "
      "AND l.pid IN (%s) GROUP BY l2.pid";
  // The holder condition goes in first, so a {pid} inside it would be filled in by the second
  // pass.
  ReplaceAll(t, "{holder}", holder);
  ReplaceAll(t, "{pid}", pid_column);
  return t;
}

LockStatements PrepareDirectLocks(dbcontrol::DB& db, std::string_view pid_column, bool wait_events,
                                  std::string_view lock_detector,
                                  const std::vector<std::string>& probe_columns) {
  const std::string& prefix = metricagent::SQLCommentPrefix();
  LockStatements l;
  // Each session adds at most one second in µs to tw: a query started 0.25 s ago adds 250000, one
  // started 5 s ago adds 1000000. This statement is not tried out here, unlike the blockers one.
  l.lock_metrics = rt::Sprint(
      prefix,
      "SELECT l.locktype, l.granted, COUNT(*) cnt, SUM(LEAST(EXTRACT(epoch FROM "
      "(now()-a.query_start))*1000000, 1000000)) tw FROM pg_locks l JOIN pg_stat_activity a ON "
      "l.pid = a.",
      pid_column,
      " AND a.backend_start IS NOT NULL WHERE now() > a.query_start GROUP BY l.locktype, "
      "l.granted");
  if (lock_detector == "true") {
    // A null wait_event_type means no wait. IS DISTINCT FROM keeps those sessions as possible
    // holders, where <> would drop them.
    l.blockers = prefix + BlockersTemplate(pid_column,
                                           wait_events ? "a.wait_event_type IS DISTINCT FROM 'Lock'"
                                                       : "NOT a.waiting");
  } else if (lock_detector != "false") {
    rt::RaisePanic("unknown enablePlistLockDetector value " + std::string(lock_detector));
  }
  if (l.blockers.empty()) return l;
  // A trial run with 0 as the pid list, which matches no backend: it shows whether the server
  // accepts the statement, and its rows are not read.
  std::string test = l.blockers;
  test.replace(PidListAt(test), 2, "0");
  auto rows = db.Query(test);
  if (!rows.ok()) {
    l.blockers.clear();
    // Leaves out the last name, the `now` the probe added itself, so the log lists the view's own
    // columns. The list must not be empty.
    std::vector<std::string> cols(probe_columns.begin(), probe_columns.end() - 1);
    log::Warnf(
        "disabling processlist lock detector due to query error: %v\npg_stat_activity "
        "columns: %v",
        rows.error(), cols);
    return l;
  }
  (void)rows->Close();
  log::Println("processlist lock detector enabled");
  return l;
}

LockStatements PrepareHelperLocks(dbcontrol::DB& db, int columns, std::string_view lock_detector) {
  const std::string& prefix = metricagent::SQLCommentPrefix();
  LockStatements l;
  // The detector needs the pid, which the helper returns only as its twelfth column. A value other
  // than "true" just leaves it off here, where the direct path panics on an unknown one.
  if (lock_detector == "true" && columns >= 12) {
    // The pids go into an array literal, so 11 and 13 become '{11,13}'.
    l.blockers = prefix + "SELECT c1,c2 FROM quorlax.get_blockers('{%s}'::INT[])";
    std::string test = l.blockers;
    test.replace(PidListAt(test), 2, "0");
    if (checkHelperFunc(db, test, 2).err) {
      log::Warnln("quorlax.get_blockers() not found, disabling Lock Detector");
      l.blockers.clear();
    }
  }
  // The aliases give the result the same column names as the direct statement, so both can be read
  // alike.
  l.lock_metrics = prefix +
                   "SELECT c1 AS locktype, c2 AS granted, c3 AS cnt, c4 AS tw FROM "
                   "quorlax.get_lockmetrics_v2()";
  if (checkHelperFunc(db, l.lock_metrics, 4).err) {
    log::Warnln("quorlax.get_lockmetrics_v2() not found, disabling Lock Metrics");
    l.lock_metrics.clear();
  }
  return l;
}

}  // namespace

// Judges a statement by its column count alone, so a result without rows passes. Because LIMIT 1
// is appended, the text must not end in a semicolon or a LIMIT of its own. A min of 0 skips the
// count check, and an error from Close() comes before a shortage of columns.
HelperCheck checkHelperFunc(dbcontrol::DB& db, std::string_view statement, int min) {
  auto rows = db.Query(std::string(statement) + " LIMIT 1");
  if (!rows.ok()) return {0, rows.error()};
  HelperCheck c;
  c.columns = static_cast<int>(rows->Columns().size());
  if (rt::Error err = rows->Close()) {
    c.err = err;
  } else if (min > 0 && c.columns < min) {
    c.err = rt::Error::New(rt::Sprintf("got %d<%d columns", c.columns, min));
  }
  return c;
}

std::optional<Plan> DiscoverDirect(dbcontrol::DB& db, std::string_view lock_detector,
                                   checkin::State& state) {
  const std::string& prefix = metricagent::SQLCommentPrefix();
  std::vector<std::string> probe;
  {
    auto timer = action::Start(kAction, kMaxExpected, rt::Duration(0));
    // Putting now() behind the star makes it the last column, which PrepareDirectLocks relies on
    // when it logs the names.
    auto rows = db.Query(prefix + "SELECT *, now() AS now FROM pg_stat_activity LIMIT 1");
    timer->Done();
    if (!rows.ok()) {
      state.Error("");
      log::Warnln("can't query pg_stat_activity:", rows.error());
      return std::nullopt;
    }
    probe = rows->Columns();
    rt::Error err = rows->Close();
    // Fewer than two names would mean nothing beside the added `now`.
    if (err || probe.size() < 2) {
      state.Error("");
      log::Warnln("can't retrieve pg_stat_activity available columns:", err);
      return std::nullopt;
    }
  }
  Plan p;
  std::string items, pid_column;
  bool wait_events = false;
  // Follows the server's column order and adds to p.columns and items together, so position i of
  // the statement is p.columns[i].
  for (const std::string& name : probe) {
    auto it =
        std::find_if(kKnown.begin(), kKnown.end(), [&](const auto& k) { return k.first == name; });
    if (it == kKnown.end()) continue;
    p.columns.push_back(it->second);
    std::string item = name;
    if (name == "now") {
      item = "now() AS now";
    } else if (name == "procpid") {
      item = "procpid AS pid";
      pid_column = "procpid";
    } else if (name == "pid") {
      pid_column = "pid";
    } else if (name == "wait_event_type") {
      // wait_event is not in kKnown and is folded in here. A lock wait reads "Lock_relation", and
      // a session with both parts null reads "_".
      item = "CONCAT(wait_event_type, '_', wait_event) AS waiting";
      wait_events = true;
    }
    if (!items.empty()) items += ", ";
    items += item;
  }
  // Without a pid column there is nothing to join pg_locks on, so both lock steps stay empty.
  if (!pid_column.empty()) {
    p.locks = PrepareDirectLocks(db, pid_column, wait_events, lock_detector, probe);
  }
  if (p.columns.empty()) {
    state.Error("");
    log::Println("Error: pg_stat_activity has no columns we use to generate metrics");
    return std::nullopt;
  }
  p.statement =
      prefix + "SELECT " + items + " FROM pg_stat_activity WHERE backend_start IS NOT NULL";
  log::Debugln("Using from pg_stat_activity:", items);
  return p;
}

std::optional<Plan> DiscoverHelper(dbcontrol::DB& db, std::string_view lock_detector,
                                   checkin::State& state) {
  std::string statement =
      metricagent::SQLCommentPrefix() + "SELECT * FROM quorlax.get_processlist()";
  HelperCheck c = checkHelperFunc(db, statement, 11);
  if (c.err) {
    state.Error("");
    log::Warnln("non-superuser polling of pg_stat_activity disabled due to error:", c.err);
    return std::nullopt;
  }
  Plan p;
  // Must match the order in which the helper returns its columns: the fifth is the query and the
  // eleventh xact_start.
  p.columns = {
      Column::kApplicationName, Column::kClientAddr, Column::kClientPort, Column::kNow,
      Column::kQuery,           Column::kQueryStart, Column::kState,      Column::kStateChange,
      Column::kUsename,         Column::kWaiting,    Column::kXactStart};
  std::string list = "c1,c2,c3,c4,c5,c6,c7,c8,c9,c10,c11";
  int used = 11;
  if (c.columns >= 12) {
    p.columns.push_back(Column::kPid);
    list += ",c12";
    used = 12;
  }
  if (c.columns > 12) {
    p.columns.push_back(Column::kDatname);
    list += ",c13";
    used = 13;
  }
  // The star served for the check above and is now replaced by the exact list. A helper with 14
  // columns would otherwise return more values than p.columns describes.
  statement.replace(statement.find("* FROM"), 6, list + " FROM");
  p.statement = std::move(statement);
  p.locks = PrepareHelperLocks(db, used, lock_detector);
  return p;
}

}  // namespace qx::main::processlist
