#include "qx_pgsql_metrics/statements/check.h"

#include <cstdint>
#include <optional>

#include "dbcontrol/pq/error.h"
#include "log/log.h"
#include "metricagent/prefix.h"
#include "rt/fmt.h"

namespace qx::statements {
namespace {

StatStmtsCheck Fail(std::string_view message) {
  return {false, rt::Sprint(message, kSetupDocsURL)};
}

}  // namespace

StatStmtsCheck CanGetStatStmts(dbcontrol::DB& db) {
  const std::string& prefix = metricagent::SQLCommentPrefix();
  std::optional<std::string> track;
  if (rt::Error err = db.QueryRow(prefix + "SHOW pg_stat_statements.track").Scan(track)) {
    log::Warnln("error checking whether pg_stat_statements is available:", err);
    return Fail(kNotInstalledMessage);
  }
  if (!track || track->empty()) {
    log::Println("pg_stat_statements not installed.");
    return Fail(kNotInstalledMessage);
  }

  int64_t count = 0;
  rt::Error err =
      db.QueryRow(prefix + " SELECT count(*) FROM quorlax.get_stat_statements()").Scan(count);
  if (!err) return {true, ""};
  log::Println("failed looking for pg_stat_statements monitoring functions:", err);

  // LIMIT 0 inside: the same errors as a real read (missing view, missing
  // rights) without reading any text, so a time-out on a large view never
  // reads as missing privileges.
  err = db.QueryRow(prefix + "SELECT count(*) FROM (SELECT 1 FROM pg_stat_statements LIMIT 0) s")
            .Scan(count);
  if (!err) return {true, ""};
  log::Warnln("pg_stat_statements metrics not available:", err);
  if (pq::SQLState(err) == "42P01") return Fail(kNotEnabledMessage);
  return Fail(kNoPrivilegeMessage);
}

}  // namespace qx::statements
