// The PostgreSQL side of the connection loop, and the loop as the entry
// starts it.
//
// driver::TryConnecting walks the prioritised candidates of a credential map
// and the listen bindings (with the extra user "postgres" and the empty
// password) until one connects, with three rescues: the PgBouncer admin
// database once PgBouncer shows itself, a TLS retry when the server
// refuses clear-text connections, and other database names when the
// database is missing or refused.
#ifndef QX_QX_PGSQL_METRICS_CONNECT_DRIVER_H_
#define QX_QX_PGSQL_METRICS_CONNECT_DRIVER_H_

#include <optional>
#include <string>
#include <string_view>

#include "features/features.h"
#include "metricagent/connect_loop.h"
#include "qx_pgsql_metrics/connect_db.h"
#include "rt/chan.h"

namespace qx::main {

class driver : public metricagent::Connector {
 public:
  std::string HostType() override { return "pgsql"; }
  // The monitoring role (role.h), off-host per `enable-stat-stmts`.
  rt::Result<Creds> SetupUser(const Creds& admin, std::string_view bindings) override;
  Attempt TryConnecting(const Creds& given, std::string_view bindings) override;
};

// Runs the connection loop with a driver and no default credentials, with
// the options `host-id`, `fetch-config`, `credentials-file` and `binding`.
// nullopt when cancelled while waiting.
std::optional<metricagent::Connected> connectToDB(const rt::Chan<int>& cancel,
                                                  metricagent::CredentialsBackend* backend,
                                                  features::FeatureHandle db_feature);

}  // namespace qx::main

#endif  // QX_QX_PGSQL_METRICS_CONNECT_DRIVER_H_
