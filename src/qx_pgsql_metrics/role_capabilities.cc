/*
 * Works out what the monitoring user can do and reports what it lacks. getStdDbRole asks the
 * server for a role name, which roleCapabilities maps to a set of "cannot" flags without touching
 * the database. The helper-function check stands apart and parses a version text. The one state
 * kept between calls is the mutex-guarded map from feature to event UUID, which lets
 * needsPrivilege raise an event once and then repeat its UUID.
 */
#include "qx_pgsql_metrics/role_capabilities.h"

#include <cstdint>
#include <map>
#include <mutex>

#include "core/ts/ts.h"
#include "core/uuid/uuid.h"
#include "dbagent/options.h"
#include "eventreporter/eventreporter.h"
#include "log/log.h"
#include "metricagent/prefix.h"

namespace qx::main {

namespace {

// Flags follow the field order of roleCapabilitiesType: sizes, explain, activity. So "pg_monitor"
// {false, true, false} lacks EXPLAIN alone. std::less<> allows lookup by string_view without
// building a string.
const std::map<std::string, roleCapabilitiesType, std::less<>>& CapabilityTable() {
  static const auto* table = new std::map<std::string, roleCapabilitiesType, std::less<>>{
      {"", {false, true, true}},
      {"superuser", {false, false, false}},
      {"rds_superuser", {false, false, false}},
      {"pg_monitor", {false, true, false}},
      {"heroku", {true, false, false}},
  };
  return *table;
}

struct PrivilegeEvents {
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> uuid_by_feature;
};

PrivilegeEvents& Raised() {
  static PrivilegeEvents p;
  return p;
}

}  // namespace

roleCapabilitiesType roleCapabilities(std::string_view role) {
  const auto& table = CapabilityTable();
  auto it = table.find(role);
  return it == table.end() ? roleCapabilitiesType{} : it->second;
}

// One row comes back even when no role matches, since the counts have no GROUP BY. The superuser
// count is tied to the session user's own row because rolsuper is not inherited through
// membership. A superuser has usage on every role and so may raise the other counts too, which is
// why the tests below run from strongest to weakest.
std::string getStdDbRole(dbcontrol::DB& db) {
  int64_t superuser = 0, rds_superuser = 0, pg_monitor = 0;
  rt::Error err =
      db.QueryRow(metricagent::SQLCommentPrefix() +
                  "SELECT COUNT(CASE WHEN rolsuper AND rolname=session_user THEN 1 END), "
                  "COUNT(CASE WHEN rolname='rds_superuser' THEN 1 END), COUNT(CASE WHEN "
                  "rolname='pg_monitor' THEN 1 END) FROM pg_roles WHERE pg_has_role(oid, 'usage')")
          .Scan(superuser, rds_superuser, pg_monitor);
  if (err) {
    log::Warnln("getStdDbRole query failed:", err);
    return "";
  }
  if (superuser > 0) {
    log::Println("getStdDbRole: user has superuser privileges");
    return "superuser";
  }
  if (rds_superuser > 0) {
    log::Println("getStdDbRole: user has rds_superuser privileges");
    return "rds_superuser";
  }
  if (pg_monitor > 0) {
    log::Println("getStdDbRole: user has pg_monitor privileges");
    return "pg_monitor";
  }
  return "";
}

bool sdHelperFuncsAvailable(dbcontrol::DB& db, std::string_view min_version) {
  std::string version;
  if (db.QueryRow(metricagent::SQLCommentPrefix() + "SELECT * FROM quorlax.get_func_version()")
          .Scan(version)) {
    return false;  // not installed
  }
  // "PG96-20181010": the server family, then the date of the function set.
  const auto dash = version.find('-');
  std::string_view family, date;
  if (dash != std::string::npos) {
    family = std::string_view(version).substr(0, dash);
    date = std::string_view(version).substr(dash + 1);
    // Cuts anything after a second dash: "PG96-20181010-x" gives family "PG96" and date
    // "20181010".
    date = date.substr(0, date.find('-'));
  }
  // The family needs "PG" and at least two more characters, so "PG96" passes and "PG9" does not.
  if (dash == std::string::npos || family.size() < 4 || !family.starts_with("PG") || date.empty()) {
    log::Warnln("Invalid helper functions version:", version);
    return false;
  }
  // Text order equals date order while both sides are eight digits, year first: "20160414" sorts
  // before "20160415". An equal date passes.
  if (date < min_version) {
    log::Warnln("Helper functions too old:", version, "<", min_version);
    return false;
  }
  log::Println("Helper functions", version, ">=", min_version);
  return true;
}

api_client::Event LacksPrivilegesEvent(std::string_view message) {
  api_client::Event e;
  e.Start = ts::Now();
  e.UUID = uuid::Rand();
  e.Host = dbagent::GlobalOptions().host_id;
  e.Type = kLacksPrivilegesEventType;
  e.Level = "warn";
  e.Message = message;
  return e;
}

std::string needsPrivilege(std::string_view feature, std::string_view message,
                           const rt::Chan<api_client::Event>& events) {
  PrivilegeEvents& p = Raised();
  // Held from lookup to insert, so two tasks asking about the same feature cannot both raise an
  // event.
  std::lock_guard<std::mutex> l(p.mu);
  auto it = p.uuid_by_feature.find(feature);
  if (it == p.uuid_by_feature.end() && !events.IsNil()) {
    api_client::Event e = LacksPrivilegesEvent(message);
    // Copied before the event is moved into the channel, as the UUID is still needed for the map.
    std::string id = e.UUID;
    // The feature is recorded just when the channel took the event; otherwise the map stays
    // unchanged and the next call tries again.
    if (eventreporter::SendEvent(events, std::move(e))) {
      it = p.uuid_by_feature.emplace(std::string(feature), std::move(id)).first;
    }
  }
  return it == p.uuid_by_feature.end() ? "" : it->second;
}

namespace testing {
void ResetPrivilegeEvents() {
  PrivilegeEvents& p = Raised();
  std::lock_guard<std::mutex> l(p.mu);
  p.uuid_by_feature.clear();
}
}  // namespace testing

}  // namespace qx::main
