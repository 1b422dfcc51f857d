// The start-up check of statements mode: can this role read
// pg_stat_statements on this server at all?
//
// Three statements, each behind the SQL comment prefix and none reading
// the statement texts: the pg_stat_statements.track setting (is the
// library loaded), the agent's older helper function, and a read of the
// view's shape. Takes no lock; runs once, from the entry.
#ifndef QX_QX_PGSQL_METRICS_STATEMENTS_CHECK_H_
#define QX_QX_PGSQL_METRICS_STATEMENTS_CHECK_H_

#include <string>
#include <string_view>

#include "dbcontrol/dbcontrol.h"

namespace qx::statements {

// Where the user reads how to set statements mode up.
inline constexpr std::string_view kSetupDocsURL =
    "https://docs.quorlax.com/pgsql/off-host-query-metrics";

// What the user is told when the check fails, each followed by the link.
inline constexpr std::string_view kNotInstalledMessage =
    "failed to find pg_stat_statements installed on server. Agent will be unable to fetch query "
    "data. If you want to set it up see ";
inline constexpr std::string_view kNotEnabledMessage =
    "pg_stat_statements extension is not enabled. Agent will be unable to fetch query data. If "
    "you want to set it up see ";
inline constexpr std::string_view kNoPrivilegeMessage =
    "User lacks privileges to access pg_stat_statements. Agent will be unable to fetch query "
    "data. If you want to set it up see ";

struct StatStmtsCheck {
  bool usable = false;
  std::string message;  // for the user; "" when usable
};

// Library not loaded (the setting is unknown or empty): the not-installed
// message. Extension not created in this database (SQLSTATE 42P01): not
// enabled. Any other failure to read the view: no privilege.
StatStmtsCheck CanGetStatStmts(dbcontrol::DB& db);

}  // namespace qx::statements

#endif  // QX_QX_PGSQL_METRICS_STATEMENTS_CHECK_H_
