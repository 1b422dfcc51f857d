/*
 * Tries getDB on an ordered list of candidate credentials and hands back the first handle that
 * opens, with the credentials that worked. Within one candidate the order is fixed: a fresh
 * PgBouncer detection repeats it on the admin database, a clear-text refusal is retried over TLS,
 * then other database names are tried, and only then does the loop move on. The error returned
 * beside the handle belongs to the first candidate, so it can be set even when a later attempt
 * succeeded.
 */
#include "qx_pgsql_metrics/connect_driver.h"

#include <vector>

#include "dbagent/options.h"
#include "dbcontrol/pq/error.h"
#include "log/log.h"
#include "metricagent/options.h"
#include "qx_pgsql_metrics/connect_db.h"
#include "qx_pgsql_metrics/options.h"
#include "qx_pgsql_metrics/role.h"
#include "rt/fmt.h"

namespace qx::main {
namespace {

std::string Get(const Creds& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// The server refused a connection without TLS. PostgreSQL 15 words the
// pg_hba refusal "no encryption"; older servers said "SSL off".
bool RefusedClearText(const pq::ErrorInfo& e) {
  // Code 28000 covers other refused logins too, so the message must also name the missing
  // encryption.
  return e.code == "28000" &&
         (Contains(e.message, "SSL off") || Contains(e.message, "no encryption"));
}

bool DatabaseRefused(const pq::ErrorInfo& e) {
  // The first two characters of an SQLSTATE are its class: "3D000" gives "3D", an invalid database
  // name, and "3F" is an invalid schema name. 28000 is compared whole, since pg_hba rules can
  // refuse one database and admit another.
  const std::string_view cls = std::string_view(e.code).substr(0, 2);
  return cls == "3D" || cls == "3F" || e.code == "28000";
}

}  // namespace

rt::Result<Creds> driver::SetupUser(const Creds& admin, std::string_view) {
  return main::SetupUser(admin, GlobalOptions().enable_stat_stmts);
}

metricagent::Connector::Attempt driver::TryConnecting(const Creds& given,
                                                      std::string_view bindings) {
  // Remains the result when candidate 0 is never tried, that is when the list or its first entry
  // is empty.
  rt::Error result = rt::Error::New("EOF");
  const std::string users[] = {"postgres"};
  const std::string passwords[] = {""};
  std::vector<Creds> c = common::PrioritizedEndpointVariations(given, bindings, users, passwords);
  const std::string original_db = Get(given, "db");
  // Empty entries must stay empty: giving one a "db" would turn it into a candidate that the loop
  // no longer skips.
  auto to_admin_console = [&c](size_t from) {
    for (size_t j = from; j < c.size(); ++j) {
      if (!c[j].empty()) c[j]["db"] = "pgbouncer";
    }
  };
  bool known = IsPgBouncer();
  if (known) to_admin_console(0);

  for (size_t i = 0; i < c.size(); ++i) {
    if (c[i].empty()) continue;
    auto r = getDB(c[i], false, true);
    // Evaluated again if candidate 0 is repeated on the console, so the second outcome replaces
    // the refusal that led to the detection.
    if (i == 0) result = r.ok() ? rt::Error() : r.error();
    if (r.ok()) {
      common::LogConnSuccess(c[i], static_cast<int>(i), original_db, "");
      return {std::move(r).value(), result, c[i]};
    }
    // Happens at most once per call, as `known` is then true. At i = 0 the unsigned index wraps on
    // --i, and the loop's ++i brings it back to 0.
    if (!known && IsPgBouncer()) {
      // Detected while starting up: the same candidate, on the console.
      to_admin_console(i);
      known = true;
      --i;
      continue;
    }
    const rt::Error err = r.error();
    const pq::ErrorInfo* info = pq::Info(err);
    const bool server_error = info != nullptr && info->kind == pq::ErrorKind::kServer;
    if (server_error && !IsPgBouncer()) {
      if (RefusedClearText(*info)) {
        // The configured CA stays, so the retry still verifies the server.
        Creds tls = common::Variation(c[i], {{"sslEnabled", "true"},
                                             {"sslMode", "require"},
                                             {"sslCert", ""},
                                             {"sslKey", ""},
                                             {"sslCA", Get(c[i], "sslCA")}});
        // A failed retry falls through: `info` still holds the first refusal, whose 28000 also
        // satisfies DatabaseRefused, so the other names are tried with the settings of c[i].
        auto t = getDB(tls, false, true);
        if (t.ok()) {
          common::LogConnSuccess(tls, static_cast<int>(i), original_db, " forcing SSL");
          return {std::move(t).value(), result, tls};
        }
        log::Debugf("SSL retry failed err=%#v", t.error());
      }
      if (DatabaseRefused(*info)) {
        std::vector<std::string> names = {"", "quorlax", "test", "postgres"};
        const std::string db = Get(c[i], "db");
        // Without a database name the server uses the user's name. For user "u" with db "u" or "",
        // the empty name would only repeat the attempt that just failed.
        if (db.empty() || db == Get(c[i], "user")) names.erase(names.begin());
        for (const Creds& m : common::DatabaseVariations(c[i], names)) {
          auto d = getDB(m, false, true);
          if (d.ok()) {
            common::LogConnSuccess(m, static_cast<int>(i), original_db, "");
            return {std::move(d).value(), result, m};
          }
        }
      }
    }
    // A server error proves that something answered at this endpoint, so only other kinds of
    // failure count against it.
    if (!server_error) common::PruneEndpoints(c, i, err);
    // The first failure announces how many candidates are left: a list of six gives "up to 5
    // variations". Later ones log their own index.
    if (i == 0) {
      common::LogConnFailure(
          "connection failed for ",
          rt::Sprintf("; will try up to %d variations to find usable connection parameters",
                      static_cast<int>(c.size()) - 1),
          c[i], err);
    } else {
      common::LogConnFailure(rt::Sprintf("(variation %d) failed for ", static_cast<int>(i)), "",
                             c[i], err);
    }
  }
  return {dbcontrol::DB(), result, {}};
}

std::optional<metricagent::Connected> connectToDB(const rt::Chan<int>& cancel,
                                                  metricagent::CredentialsBackend* backend,
                                                  features::FeatureHandle db_feature) {
  const metricagent::Options& o = metricagent::GlobalOptions();
  metricagent::ConnectSettings s;
  s.host_id = dbagent::GlobalOptions().host_id;
  s.fetch_config = o.fetch_config;
  s.credentials_file = o.credentials_file;
  s.bindings = o.binding;
  s.backend = backend;
  s.db_feature = std::move(db_feature);
  driver d;
  return metricagent::ConnectToDB(d, s, std::nullopt, cancel);
}

}  // namespace qx::main
