// The monitored server's version, as the agent compares it with the
// versions its statements need.
#ifndef QX_QX_PGSQL_METRICS_HELPER_FUNCS_DBVERSION_H_
#define QX_QX_PGSQL_METRICS_HELPER_FUNCS_DBVERSION_H_

#include <string_view>

#include "core/version/version.h"
#include "dbcontrol/dbcontrol.h"
#include "rt/error.h"

namespace qx::helper_funcs {

// The value of "show server_version" (sent behind the SQL comment prefix)
// up to its first blank, tab or newline, parsed leniently: "15.4 (Debian
// 15.4-1)" gives 15.4.0. The query's error comes back unchanged.
rt::Result<version::Version> GetDBVersion(dbcontrol::DB& db);

// The parsing step alone.
rt::Result<version::Version> ParseServerVersion(std::string_view text);

}  // namespace qx::helper_funcs

#endif  // QX_QX_PGSQL_METRICS_HELPER_FUNCS_DBVERSION_H_
