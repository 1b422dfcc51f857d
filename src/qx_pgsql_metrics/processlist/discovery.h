// Discovery of the processlist statements, once per start of the task.
//
// Directly, the probe reads one row of pg_stat_activity and the tick
// statement selects the known columns the server has, in the server's
// order. Through the helper functions (for a role that may not read other
// sessions), the width of quorlax.get_processlist() decides which columns
// exist. Both prepare the statements of the lock steps. Every statement
// starts with the SQL comment prefix.
#ifndef QX_MAIN_PROCESSLIST_DISCOVERY_H_
#define QX_MAIN_PROCESSLIST_DISCOVERY_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbcontrol/dbcontrol.h"
#include "qx_pgsql_metrics/processlist/collector.h"
#include "qx_pgsql_metrics/processlist/session.h"
#include "rt/error.h"

namespace qx::main::processlist {

struct Plan {
  std::vector<Column> columns;  // the scan list, in the statement's order
  std::string statement;        // the tick statement
  LockStatements locks;
};

// `lock_detector` is enable-plist-lock-detector ("true" or "false"; any
// other value panics on the direct path). Nothing when the processlist
// cannot be read; the reason was logged, and the check-in set to Error.
std::optional<Plan> DiscoverDirect(dbcontrol::DB& db, std::string_view lock_detector,
                                   checkin::State& state);
std::optional<Plan> DiscoverHelper(dbcontrol::DB& db, std::string_view lock_detector,
                                   checkin::State& state);

// Runs `statement` + " LIMIT 1" and counts its columns, fetching no row;
// with min > 0 fewer than `min` columns are an error ("got 3<4 columns").
struct HelperCheck {
  int columns = 0;
  rt::Error err;
};
HelperCheck checkHelperFunc(dbcontrol::DB& db, std::string_view statement, int min);

}  // namespace qx::main::processlist

#endif  // QX_MAIN_PROCESSLIST_DISCOVERY_H_
