/*
 * Builds the comment that tags the agent's own SQL and keeps one process-wide copy of it, which
 * starts in the '=' form.
 */
#include "metricagent/prefix.h"

namespace qx::metricagent {
namespace {

std::string& Prefix() {
  static std::string prefix = MakeSQLCommentPrefix('=');
  return prefix;
}

}  // namespace

std::string MakeSQLCommentPrefix(char name_value_delimiter) {
  std::string p = "/*qxopts";
  p += name_value_delimiter;
  p += "sampleexplain*/ ";
  return p;
}

// Assigns to the same string that readers hold by reference, so a call while one of them reads
// would be a data race.
void SetSQLCommentPrefix(char name_value_delimiter) {
  Prefix() = MakeSQLCommentPrefix(name_value_delimiter);
}

const std::string& SQLCommentPrefix() { return Prefix(); }

}  // namespace qx::metricagent
