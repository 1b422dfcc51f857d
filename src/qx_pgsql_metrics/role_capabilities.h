// What the monitoring user may do: its standard role, what that role
// cannot do (a fixed table), whether the helper SQL functions are
// installed and recent enough, and one warning event per feature that
// lacks a privilege.
#ifndef QX_MAIN_ROLE_CAPABILITIES_H_
#define QX_MAIN_ROLE_CAPABILITIES_H_

#include <string>
#include <string_view>

#include "api_client/records.h"
#include "dbcontrol/dbcontrol.h"
#include "rt/chan.h"

namespace qx::main {

inline constexpr std::string_view kMinHelperFuncsVersion = "20160415";
inline constexpr std::string_view kLacksPrivilegesEventType = "PostgreSQL User Lacks Privileges";

struct roleCapabilitiesType {
  bool cantFetchSizeMetrics = false;      // no table and schema sizes
  bool cantExplain = false;               // no EXPLAIN when enable-explains is "auto"
  bool cantAccessPgStatActivity = false;  // the processlist needs the helper functions
};

// The capabilities of a role by name: "" (no standard role), "superuser",
// "rds_superuser", "pg_monitor", "heroku"; any other name may do everything.
roleCapabilitiesType roleCapabilities(std::string_view role);

// "superuser", "rds_superuser" or "pg_monitor", the first the session user
// has in that order, else "" (also when the query fails).
std::string getStdDbRole(dbcontrol::DB& db);

// True when quorlax.get_func_version() answers a version "PG<server>-<date>"
// whose date part is not before `min_version` (compared as text).
bool sdHelperFuncsAvailable(dbcontrol::DB& db, std::string_view min_version);

// The "PostgreSQL User Lacks Privileges" event with `message`, now, for
// this host.
api_client::Event LacksPrivilegesEvent(std::string_view message);

// Raises the "PostgreSQL User Lacks Privileges" event for `feature` once per
// process (offered without waiting; a full channel raises nothing, and a
// later call tries again) and returns its UUID, "" when none was raised.
// Safe from any task.
std::string needsPrivilege(std::string_view feature, std::string_view message,
                           const rt::Chan<api_client::Event>& events);

namespace testing {
void ResetPrivilegeEvents();
}  // namespace testing

}  // namespace qx::main

#endif  // QX_MAIN_ROLE_CAPABILITIES_H_
