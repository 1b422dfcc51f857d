// The query log: a CSV file with one record per query digest the agent
// queued for the first time (`query-log`): the statement's time, the query
// id in decimal, the digest and the text.
//
//   2018-03-01 12:00:00 +0000 UTC,1234567890,select ?,SELECT 1
//
// The file is appended to and created with mode 0600 (statements may hold
// private values); records are buffered and reach the file at Flush.
#ifndef QX_DBAGENT_QUERY_LOG_H_
#define QX_DBAGENT_QUERY_LOG_H_

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "proto/query/query.h"
#include "rt/error.h"

namespace qx::dbagent {

// One CSV record (RFC 4180 quoting, comma separator, line feed at the end).
std::string CsvRecord(std::initializer_list<std::string_view> fields);

// A time as "2006-01-02 15:04:05.999999999 +0000 UTC": fractional seconds
// only when not zero, without trailing zeros.
std::string FormatQueryLogTime(ts::TimePoint t);

class QueryLog {
 public:
  static rt::Result<std::unique_ptr<QueryLog>> Open(const std::string& path);
  ~QueryLog();

  // dbagent.logQuery: one record for `e`.
  rt::Error logQuery(const query::QueryEvent& e);
  rt::Error Flush();

 private:
  explicit QueryLog(std::FILE* f) : f_(f) {}
  std::FILE* f_;
};

}  // namespace qx::dbagent

#endif  // QX_DBAGENT_QUERY_LOG_H_
