// Installing the helper SQL functions on the monitored server.
//
// SetupFunctions runs once while the monitoring role is set up, on a handle
// opened with administrator credentials. It picks the set of each catalogue
// that suits the server's version, makes schema quorlax and creates every
// function of the sets inside one transaction: either all of them are
// (re)defined or, at the first failure, none. EXECUTE on the functions is
// taken from PUBLIC; the role set-up grants it to the monitoring role.
// Statements here go without the SQL comment prefix.
#ifndef QX_QX_PGSQL_METRICS_HELPER_FUNCS_SETUP_H_
#define QX_QX_PGSQL_METRICS_HELPER_FUNCS_SETUP_H_

#include <string>
#include <vector>

#include "core/version/version.h"
#include "dbcontrol/dbcontrol.h"
#include "qx_pgsql_metrics/helper_funcs/catalogue.h"
#include "rt/error.h"

namespace qx::helper_funcs {

struct CompatibleFunctions {
  version::Version key;
  std::vector<std::string> statements;
};

// The set of `catalogue` with the highest key not above `db_version`. A
// server exactly at a key's version takes that key's set. A key that does
// not parse ends the search with its parse error; no key at or below the
// version gives "no compatible helper functions found for dbVersion: %s".
rt::Result<CompatibleFunctions> getCompatibleFunctions(const version::Version& db_version,
                                                       const Catalogue& catalogue);

// Installs the on-host set for the server's version and, when `remote`
// (off-host mode), the off-host set after it. Logs "Installing version %s
// helper functions" with the on-host key. Refuses a schema quorlax owned
// by another role than the installing one: SECURITY DEFINER functions in a
// schema someone else controls could be replaced by that role.
rt::Error SetupFunctions(dbcontrol::DB& db, bool remote);

}  // namespace qx::helper_funcs

#endif  // QX_QX_PGSQL_METRICS_HELPER_FUNCS_SETUP_H_
