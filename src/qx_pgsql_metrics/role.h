// Making the agent's own monitoring role from administrator credentials.
//
// SetupUser connects once with the administrator map (not read-only),
// prepares the server (pg_stat_statements in off-host mode, the helper
// functions), creates the login role quorlax with a fresh 16-character
// password, lets it use schema quorlax and its functions, and returns the
// role's credentials: "user", "pass", and the administrator map's "db",
// "host" and "port", nothing else. Each step is final; a later failure
// does not undo an earlier one.
//
// The password never appears in clear in SQL: the server receives its
// verifier. A role left by an earlier run gets the new password, so a
// failed hand-over of the credentials to the backend does not block every
// later attempt.
#ifndef QX_QX_PGSQL_METRICS_ROLE_H_
#define QX_QX_PGSQL_METRICS_ROLE_H_

#include <string_view>

#include "common/discovery.h"
#include "rt/error.h"

namespace qx::main {

// `offhost` is the `enable-stat-stmts` option.
rt::Result<common::Creds> SetupUser(const common::Creds& admin, bool offhost);

}  // namespace qx::main

#endif  // QX_QX_PGSQL_METRICS_ROLE_H_
