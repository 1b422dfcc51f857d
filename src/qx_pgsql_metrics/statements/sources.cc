/*
 * Finds, for a kind of statistics read, the SQL text that works on the connected server.
 * serverQuery hands the request to one process-wide Resolver, which answers from its stored texts
 * or resolves the type under its mutex. Resolving tries the helper function in schema quorlax
 * first, then the direct variants whose marker column the view has, newest first, and test-runs a
 * variant before choosing it. The outcome is kept for later calls, also when nothing fits; a
 * failure to read the server version is not, so the next call tries again.
 */
#include "qx_pgsql_metrics/statements/sources.h"

#include <string_view>
#include <vector>

#include "log/log.h"
#include "metricagent/prefix.h"
#include "qx_pgsql_metrics/statements/probe.h"
#include "rt/fmt.h"

namespace qx::statements {
namespace {

// One direct-query variant: usable when the view has `has_column`. `name`
// only labels log lines. The text may hold "{TT_MULT}", the factor that
// turns the server's total_time unit into microseconds.
struct dbStatement {
  std::string has_column;
  std::string name;
  std::string text;
};

// How one statement type is resolved. Table() fills these fields by position, so a change of their
// order has to be made in its rows too.
struct statementInfo {
  std::string func_name;  // helper in schema quorlax; "" for none
  std::string func_test_query;
  unsigned func_args = 0;  // also the number of placeholders of the call
  // Result columns of the helper. The probe gets func_args plus this number, so get_stat_query_pk
  // is looked up with 3 + 1 = 4. It has to change together with the column list of the direct
  // variants: 18 for the statement reads, 10 for activity.
  unsigned func_res_wid = 0;
  std::vector<pq::Arg> check_args;    // for the test run of a direct variant
  std::string query_table;            // whose columns pick the variant
  std::string query_unless_func;      // its presence in quorlax rules out direct reads
  std::vector<dbStatement> versions;  // newest first
};

// The key is "userid,dbid,queryid", for example "10,5,-42". The NULL checks matter because one
// NULL part would make the whole concatenated key NULL. The widths fit the largest values: 10
// digits for an oid, 20 characters for a signed bigint. Passing false leaves out the query texts,
// which this read does not need.
constexpr std::string_view kQ1 =
    "SELECT userid::varchar(10) || ',' || dbid::varchar(10) || ',' || queryid::varchar(20), "
    "calls, {TT_MULT} * total_time, rows, shared_blks_hit, shared_blks_read, "
    "shared_blks_dirtied, shared_blks_written, local_blks_hit, local_blks_read, "
    "local_blks_dirtied, local_blks_written, temp_blks_read, temp_blks_written, "
    "1000 * blk_read_time, 1000 * blk_write_time, dbid, userid FROM pg_stat_statements(false) "
    "WHERE userid IS NOT NULL AND dbid IS NOT NULL AND queryid IS NOT NULL";
// Keyed by the text's hash. PostgreSQL shows a NULL queryid and a placeholder text for statements
// the role may not see; without the queryid check those would share one hash.
constexpr std::string_view kQ2 =
    "SELECT MD5(query), calls, {TT_MULT} * total_time, rows, shared_blks_hit, shared_blks_read, "
    "shared_blks_dirtied, shared_blks_written, local_blks_hit, local_blks_read, "
    "local_blks_dirtied, local_blks_written, temp_blks_read, temp_blks_written, "
    "1000 * blk_read_time, 1000 * blk_write_time, dbid, userid FROM pg_stat_statements "
    "WHERE query IS NOT NULL AND queryid IS NOT NULL";
constexpr std::string_view kQ3 =
    "SELECT MD5(query), calls, {TT_MULT} * total_time, rows, shared_blks_hit, shared_blks_read, "
    "shared_blks_dirtied, shared_blks_written, local_blks_hit, local_blks_read, "
    "local_blks_dirtied, local_blks_written, temp_blks_read, temp_blks_written, "
    "1000 * blk_read_time, 1000 * blk_write_time, dbid, userid FROM pg_stat_statements "
    "WHERE query IS NOT NULL";
// Zeros stand in for columns this variant does not read, so the 18 positions stay the same across
// variants.
constexpr std::string_view kQ4 =
    "SELECT MD5(query), calls, {TT_MULT} * total_time, rows, shared_blks_hit, shared_blks_read, "
    "0, shared_blks_written, local_blks_hit, local_blks_read, 0, local_blks_written, "
    "temp_blks_read, temp_blks_written, 0, 0, dbid, userid FROM pg_stat_statements "
    "WHERE query IS NOT NULL";
constexpr std::string_view kQ5 =
    "SELECT MD5(query), calls, {TT_MULT} * total_time, rows, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
    "dbid, userid FROM pg_stat_statements WHERE query IS NOT NULL";
// Ends with one blank, kept as it stands.
constexpr std::string_view kQ6 =
    "SELECT MD5(query), SUM(calls), {TT_MULT} * SUM(total_time), SUM(rows), "
    "SUM(shared_blks_hit), SUM(shared_blks_read), SUM(shared_blks_dirtied), "
    "SUM(shared_blks_written), SUM(local_blks_hit), SUM(local_blks_read), "
    "SUM(local_blks_dirtied), SUM(local_blks_written), SUM(temp_blks_read), "
    "SUM(temp_blks_written), 1000 * SUM(blk_read_time), 1000 * SUM(blk_write_time), dbid, "
    "userid FROM pg_stat_statements WHERE query IS NOT NULL AND queryid IS NOT NULL "
    "GROUP BY MD5(query), dbid, userid ";
// Grouping adds up entries with the same text, database and user, so a key occurs once per
// database and user. Without it the same text under several entries would give several rows.
constexpr std::string_view kQ7 =
    "SELECT MD5(query), SUM(calls), {TT_MULT} * SUM(total_time), SUM(rows), "
    "SUM(shared_blks_hit), SUM(shared_blks_read), SUM(shared_blks_dirtied), "
    "SUM(shared_blks_written), SUM(local_blks_hit), SUM(local_blks_read), "
    "SUM(local_blks_dirtied), SUM(local_blks_written), SUM(temp_blks_read), "
    "SUM(temp_blks_written), 1000 * SUM(blk_read_time), 1000 * SUM(blk_write_time), dbid, "
    "userid FROM pg_stat_statements WHERE query IS NOT NULL GROUP BY MD5(query), dbid, userid";
constexpr std::string_view kQ8 =
    "SELECT MD5(query), SUM(calls), {TT_MULT} * SUM(total_time), SUM(rows), "
    "SUM(shared_blks_hit), SUM(shared_blks_read), 0, SUM(shared_blks_written), "
    "SUM(local_blks_hit), SUM(local_blks_read), 0, SUM(local_blks_written), "
    "SUM(temp_blks_read), SUM(temp_blks_written), 0, 0, dbid, userid FROM pg_stat_statements "
    "WHERE query IS NOT NULL GROUP BY MD5(query), dbid, userid";
constexpr std::string_view kQ9 =
    "SELECT MD5(query), SUM(calls), {TT_MULT} * SUM(total_time), SUM(rows), 0, 0, 0, 0, 0, 0, "
    "0, 0, 0, 0, 0, 0, dbid, userid FROM pg_stat_statements WHERE query IS NOT NULL "
    "GROUP BY MD5(query), dbid, userid";
// Several entries can share a text hash, hence the LIMIT; their texts are the same, so it does not
// matter which one is returned.
constexpr std::string_view kQ10 =
    "SELECT query FROM pg_stat_statements WHERE MD5(query) = $1 AND queryid IS NOT NULL LIMIT 1";
constexpr std::string_view kQ11 =
    "SELECT query FROM pg_stat_statements WHERE MD5(query) = $1 LIMIT 1";
constexpr std::string_view kQ12 =
    "SELECT query FROM pg_stat_statements(true) WHERE (userid,dbid,queryid)=($1,$2,$3) LIMIT 1";
// The column order is what readSample expects of a ten-column row. The factor 1000000000 turns the
// seconds between query start and last state change into nanoseconds.
constexpr std::string_view kQ13 =
    "SELECT datname, usename, extract(epoch FROM query_start at time zone 'UTC') as query_start, "
    "1000000000*extract(epoch from (state_change - query_start)), query, state, "
    "application_name, pid, client_addr, client_port FROM pg_stat_activity "
    "WHERE state_change >= now()-'1 second'::interval and query_start IS NOT NULL";
// Many texts in one read of the server's text file: $1 is a text array of
// keys, matched by hash rather than by scanning the array.
constexpr std::string_view kQ14 =
    "SELECT k, query FROM (SELECT userid::varchar(10) || ',' || dbid::varchar(10) || ',' || "
    "queryid::varchar(20) AS k, query FROM pg_stat_statements(true)) s "
    "WHERE k IN (SELECT unnest($1::text[]))";
// Returns the hash beside the text so that rows can be matched to the requested keys. There is no
// LIMIT or grouping, so a hash may come back more than once.
constexpr std::string_view kQ15 =
    "SELECT MD5(query), query FROM pg_stat_statements WHERE MD5(query) IN "
    "(SELECT unnest($1::text[])) AND queryid IS NOT NULL";
constexpr std::string_view kQ16 =
    "SELECT MD5(query), query FROM pg_stat_statements WHERE MD5(query) IN "
    "(SELECT unnest($1::text[]))";

// Works in one pass and does not search its own output again. That matters for "blk_read_time"
// becoming "shared_blk_read_time", which contains the searched word and would otherwise be
// replaced without end. `from` must not be empty, or pos would stop advancing.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  for (size_t pos = 0;;) {
    size_t at = text.find(from, pos);
    if (at == std::string_view::npos) return out.append(text.substr(pos));
    out.append(text.substr(pos, at - pos)).append(to);
    pos = at + from.size();
  }
}

// From 13 the execution time is total_exec_time (planning, when tracked,
// is apart and not reported); from 17 the block times are per kind of block
// and the shared ones stand for the old totals.
std::string Since13(std::string_view text) {
  return ReplaceAll(text, "total_time", "total_exec_time");
}
std::string Since17(std::string_view text) {
  return ReplaceAll(ReplaceAll(Since13(text), "blk_read_time", "shared_blk_read_time"),
                    "blk_write_time", "shared_blk_write_time");
}

// The two newest variants of a statement read, then the older ones.
std::vector<dbStatement> WithCurrent(std::string_view q94, std::vector<dbStatement> older) {
  // Order matters: a server of version 17 also has total_exec_time and queryid, so the 17 variant
  // must be looked at first. On version 13 the first marker column is missing and the second
  // variant is taken.
  std::vector<dbStatement> out = {{"shared_blk_read_time", "17", Since17(q94)},
                                  {"total_exec_time", "13", Since13(q94)}};
  out.insert(out.end(), older.begin(), older.end());
  return out;
}

// Allocated once and not freed, so it stays valid during static destruction. The statement reads
// by PK name get_stat_statements as their ruling-out function: where quorlax has that helper but
// no usable get_stat_statements_pk, the type is unsupported rather than read directly.
const std::map<uint8_t, statementInfo>& Table() {
  static const auto* table = new std::map<uint8_t, statementInfo>{
      {kStatementsByPK,
       {"get_stat_statements_pk",
        "SELECT COUNT(*) FROM quorlax.get_stat_statements_pk()",
        0,
        18,
        {},
        "pg_stat_statements",
        "get_stat_statements",
        WithCurrent(kQ1, {{"queryid", "9.4", std::string(kQ1)}})}},
      {kStatementsByMD5,
       {"get_stat_statements",
        "SELECT COUNT(*) FROM quorlax.get_stat_statements()",
        0,
        18,
        {},
        "pg_stat_statements",
        "",
        WithCurrent(kQ2, {{"queryid", "9.4", std::string(kQ2)},
                          {"blk_write_time", "9.2", std::string(kQ3)},
                          {"temp_blks_written", "9.0", std::string(kQ4)},
                          {"rows", "8.4", std::string(kQ5)}})}},
      {kGroupedStatementsByMD5,
       {"get_stat_statements_grouped",
        "SELECT COUNT(*) FROM quorlax.get_stat_statements_grouped()",
        0,
        18,
        {},
        "pg_stat_statements",
        "",
        WithCurrent(kQ6, {{"queryid", "9.4", std::string(kQ6)},
                          {"blk_write_time", "9.2", std::string(kQ7)},
                          {"temp_blks_written", "9.0", std::string(kQ8)},
                          {"rows", "8.4", std::string(kQ9)}})}},
      {kStatementTextByPK,
       {"get_stat_query_pk",
        "SELECT COUNT(*) FROM quorlax.get_stat_query_pk(0,0,0)",
        3,
        1,
        {0, 0, 0},
        "pg_stat_statements",
        "",
        {{"queryid", "9.4", std::string(kQ12)}}}},
      {kStatementTextByMD5,
       {"get_stat_query",
        "SELECT COUNT(*) FROM quorlax.get_stat_query('0')",
        1,
        1,
        {0},
        "pg_stat_statements",
        "",
        {{"queryid", "9.4", std::string(kQ10)}, {"query", "8.4", std::string(kQ11)}}}},
      {kActivity,
       {"get_stat_activity",
        "SELECT COUNT(*) FROM quorlax.get_stat_activity()",
        0,
        10,
        {},
        "pg_stat_activity",
        "",
        {{"state_change", "*", std::string(kQ13)}}}},
      // A helper set older than the batch helpers keeps its per-key helper:
      // a direct read would show other roles' texts as "<insufficient
      // privilege>".
      {kStatementTextsByPK,
       {"get_stat_queries_pk",
        "SELECT COUNT(*) FROM quorlax.get_stat_queries_pk('{}')",
        1,
        2,
        {"{}"},
        "pg_stat_statements",
        "get_stat_query_pk",
        {{"queryid", "9.4", std::string(kQ14)}}}},
      {kStatementTextsByMD5,
       {"get_stat_queries",
        "SELECT COUNT(*) FROM quorlax.get_stat_queries('{}')",
        1,
        2,
        {"{}"},
        "pg_stat_statements",
        "get_stat_query",
        {{"queryid", "9.4", std::string(kQ15)}, {"query", "8.4", std::string(kQ16)}}}},
  };
  return *table;
}

}  // namespace

// The texts are indexed by the numeric value, so their order must follow the constants. A value of
// 8 gives "statement type 8".
std::string statementType::String() const {
  static constexpr std::string_view kTexts[] = {
      "statements by PK",      "statements by MD5",     "grouped statements by MD5",
      "statement text by PK",  "statement text by MD5", "activity",
      "statement texts by PK", "statement texts by MD5"};
  if (value < std::size(kTexts)) return std::string(kTexts[value]);
  return rt::Sprintf("statement type %d", value);
}

const rt::Error& ErrVersionNotSupported() {
  static const rt::Error* err = new rt::Error(rt::Error::New("database version not supported"));
  return *err;
}

Resolver::Resolver(ResolverOptions opts) : opts_(std::move(opts)) {}

// The lock is held through the database calls of Resolve, so concurrent first callers wait instead
// of probing twice. An empty stored text means unsupported. Texts are stored by type alone and
// `db` is not looked at once one exists, so a Resolver must be used with a single server.
rt::Result<std::string> Resolver::Query(dbcontrol::DB& db, statementType t) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = texts_.find(t); it != texts_.end()) {
    if (it->second.empty()) return ErrVersionNotSupported();
    return it->second;
  }
  return Resolve(db, t);
}

// Keeps the column set per view, since seven of the eight table entries ask about
// pg_stat_statements. Runs with mu_ held, through Resolve.
const std::set<std::string>& Resolver::Columns(dbcontrol::DB& db, const std::string& view) {
  auto it = columns_.find(view);
  if (it == columns_.end()) {
    it = columns_.emplace(view, getTableColumns(db, view, opts_.retry_pause)).first;
  }
  return it->second;
}

rt::Result<std::string> Resolver::Resolve(dbcontrol::DB& db, statementType t) {
  // An empty multiplier means the version has not been read yet. Both factors give microseconds: 2
  // seconds times 1000000, or 2000 milliseconds times 1000, is 2000000.
  if (multiplier_.empty()) {
    auto v = opts_.server_version ? opts_.server_version(db) : GetDBVersion(db);
    if (!v.ok()) return v.error();
    // total_time is in seconds before 9.2, in milliseconds from then on.
    multiplier_ = v->LessThan(version::Must("9.2.0")) ? "1000000" : "1000";
    log::Println("PostgreSQL version", *v);
  }
  // Storing the empty text makes later calls for this type fail without touching the database.
  auto unsupported = [&]() -> rt::Result<std::string> {
    texts_[t] = "";
    return ErrVersionNotSupported();
  };
  auto found = Table().find(t);
  if (found == Table().end()) return unsupported();
  const statementInfo& info = found->second;

  if (!info.func_name.empty() && probeDBFunction(db, info.func_name, info.func_test_query,
                                                 info.func_args + info.func_res_wid)) {
    log::Printf("using user function for %q", t);
    std::string text = rt::Sprintf("select * from %s.%s(%s)", kHelperSchema, info.func_name,
                                   paramString(info.func_args));
    texts_[t] = text;
    return text;
  }
  if (!info.query_unless_func.empty() &&
      ProbePgProc(db, kHelperSchema, info.query_unless_func).found) {
    log::Printf(
        "%q exists, avoiding direct query for %q. You may want to update your user "
        "functions.",
        info.query_unless_func, t);
    return unsupported();
  }

  const std::set<std::string>& columns = Columns(db, info.query_table);
  for (const dbStatement& v : info.versions) {
    // A 9.3 server has none of shared_blk_read_time, total_exec_time and queryid but does have
    // blk_write_time, so the reads by MD5 settle on the variant labelled 9.2.
    if (!columns.contains(v.has_column)) continue;
    std::string text = ReplaceAll(v.text, "{TT_MULT}", multiplier_);
    // The three statement reads are tested in their COPY form, which takes no bind parameters;
    // their check_args are empty. The other types are run with check_args for their placeholders.
    const bool per_tick =
        t == kStatementsByPK || t == kStatementsByMD5 || t == kGroupedStatementsByMD5;
    auto rows = per_tick ? db.QueryCopy(perTickStatement(text))
                         : db.QueryArgs(metricagent::SQLCommentPrefix() + text, info.check_args);
    // A failed test run is not final: the next older variant gets its chance, and the type is
    // unsupported once none is left.
    if (!rows.ok()) {
      log::Printf("skipping %q query [%s/%s]: %s", t, v.name, v.has_column, rows.error());
      continue;
    }
    (void)rows->Close();
    log::Printf("using query for %q, version [%s/%s]", t, v.name, v.has_column);
    // The plain text is stored, without comment prefix or COPY wrapper, so callers add what they
    // need when they run it.
    texts_[t] = text;
    return text;
  }
  return unsupported();
}

// The text must hold no placeholders, because COPY cannot take bind parameters.
std::string perTickStatement(std::string_view text) {
  return rt::Sprint(metricagent::SQLCommentPrefix(), "COPY (", text, ") TO STDOUT");
}

// The Resolver lives until the process ends and is shared by all callers, so the first successful
// resolution of a type decides its text for the whole process.
rt::Result<std::string> serverQuery(dbcontrol::DB& db, statementType t) {
  static Resolver* process = new Resolver();
  return process->Query(db, t);
}

// Nothing is resolved until the returned function is called, so it can be made before a connection
// exists.
std::function<rt::Result<std::string>(dbcontrol::DB&)> serverQueryFunc(statementType t) {
  return [t](dbcontrol::DB& db) { return serverQuery(db, t); };
}

}  // namespace qx::statements
