/*
 * Reads the server's version text with one query and leaves its parsing to a separate step, which
 * needs no connection and so can be tested on plain strings.
 */
#include "qx_pgsql_metrics/helper_funcs/dbversion.h"

#include <string>

#include "metricagent/prefix.h"

namespace qx::helper_funcs {

rt::Result<version::Version> ParseServerVersion(std::string_view text) {
  // Without a blank find_first_of gives npos, and substr then keeps the whole text.
  return version::NewGeneric(text.substr(0, text.find_first_of(" \t\n")));
}

rt::Result<version::Version> GetDBVersion(dbcontrol::DB& db) {
  std::string text;
  rt::Error err = db.QueryRow(metricagent::SQLCommentPrefix() + "show server_version").Scan(text);
  if (err) return err;
  return ParseServerVersion(text);
}

}  // namespace qx::helper_funcs
