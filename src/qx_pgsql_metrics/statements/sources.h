// Which SQL the statement collectors send, decided once per process.
//
// Each kind of statement read (statementType) resolves on first use to one
// text: the helper function in schema quorlax when it exists there and its
// test call runs, else the first direct query whose marker column exists in
// the server's view and whose test run succeeds, newest variant first. A
// type that resolves to nothing is unsupported for the life of the process
// ("database version not supported"). Only a failed read of the server's
// version leaves a type unresolved, to be tried again on the next call.
//
// A Resolver holds the caches (texts by type, column sets by view, the
// time multiplier) under one mutex that is held for a whole resolution, so
// a caller may wait for another's column discovery. serverQuery uses the
// process-wide Resolver; every collector shares it. Returned texts never
// carry the SQL comment prefix: callers add it when they run them (the
// per-tick reads through perTickStatement).
//
// Rows of types 0, 1 and 2 have 18 columns: key ("userid,dbid,queryid" for
// type 0, else the MD5 of the text), calls, total execution time in
// microseconds, rows, shared blocks hit/read/dirtied/written, local blocks
// hit/read/dirtied/written, temp blocks read/written, block read and write
// time (both times 1000), dbid, userid; columns a server lacks read 0.
// Types 3 and 4 give one column (the text; arguments userid, dbid, queryid
// or the MD5), type 5 ten (activity), types 6 and 7 two (key as types 0
// and 1 write it, text) for a text array of keys bound as $1 (in an array
// literal each by-PK key must be double-quoted: it holds commas).
#ifndef QX_QX_PGSQL_METRICS_STATEMENTS_SOURCES_H_
#define QX_QX_PGSQL_METRICS_STATEMENTS_SOURCES_H_

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/version/version.h"
#include "dbcontrol/dbcontrol.h"
#include "qx_pgsql_metrics/helper_funcs/dbversion.h"
#include "rt/duration.h"
#include "rt/error.h"

namespace qx::statements {

// A kind of statement read. Prints as its text ("statements by PK"), or as
// "statement type %d" outside the table.
struct statementType {
  uint8_t value = 0;

  std::string String() const;
  constexpr operator uint8_t() const { return value; }  // NOLINT: a code
};

inline constexpr statementType kStatementsByPK{0};          // "statements by PK"
inline constexpr statementType kStatementsByMD5{1};         // "statements by MD5"
inline constexpr statementType kGroupedStatementsByMD5{2};  // "grouped statements by MD5"
inline constexpr statementType kStatementTextByPK{3};       // "statement text by PK"
inline constexpr statementType kStatementTextByMD5{4};      // "statement text by MD5"
inline constexpr statementType kActivity{5};                // "activity"
inline constexpr statementType kStatementTextsByPK{6};      // "statement texts by PK"
inline constexpr statementType kStatementTextsByMD5{7};     // "statement texts by MD5"

// "database version not supported": the type has no usable text here.
const rt::Error& ErrVersionNotSupported();

// The server's version (see helper_funcs/dbversion.h).
using helper_funcs::GetDBVersion;

struct ResolverOptions {
  // Reads the server's version; GetDBVersion when empty. Tests give another
  // to stand for an older server.
  std::function<rt::Result<version::Version>(dbcontrol::DB&)> server_version;
  // Pause between tries of column discovery.
  rt::Duration retry_pause = std::chrono::seconds(10);
};

class Resolver {
 public:
  explicit Resolver(ResolverOptions opts = {});
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The text for `t`, resolved on the first call; ErrVersionNotSupported
  // for an unsupported type, or the error of reading the version.
  rt::Result<std::string> Query(dbcontrol::DB& db, statementType t);

 private:
  rt::Result<std::string> Resolve(dbcontrol::DB& db, statementType t);
  const std::set<std::string>& Columns(dbcontrol::DB& db, const std::string& view);

  const ResolverOptions opts_;
  std::mutex mu_;
  std::map<uint8_t, std::string> texts_;  // "" records unsupported
  std::map<std::string, std::set<std::string>> columns_;
  std::string multiplier_;  // "" until the version is known
};

// The process-wide resolution.
rt::Result<std::string> serverQuery(dbcontrol::DB& db, statementType t);

// serverQuery with the type bound, for collectors that take their query
// as a function of the handle.
std::function<rt::Result<std::string>(dbcontrol::DB&)> serverQueryFunc(statementType t);

// The statement sent for a text of type 0, 1 or 2: behind the SQL comment
// prefix, `COPY (text) TO STDOUT`, whose rows arrive as COPY text lines
// (dbcontrol::DB::QueryCopy), far cheaper to take in than a result set of
// tens of thousands of rows. The resolution's test run of such a text is
// this statement too: a top-level run of the bare text would leave the
// server a second row (toplevel) under the key of the reads' own statement.
std::string perTickStatement(std::string_view text);

}  // namespace qx::statements

#endif  // QX_QX_PGSQL_METRICS_STATEMENTS_SOURCES_H_
