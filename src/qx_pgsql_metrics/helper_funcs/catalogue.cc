// The statements are built per set from one description of each function,
// with the columns and joins that changed between server versions picked by
// the set's version (84 for 8.4, ..., 130 for 13, 170 for 17).
#include "qx_pgsql_metrics/helper_funcs/catalogue.h"

#include "rt/fmt.h"

namespace qx::helper_funcs {
namespace {

// Pins the name resolution of the body; see the header.
constexpr std::string_view kTail =
    " $$ LANGUAGE sql VOLATILE SECURITY DEFINER SET search_path = pg_catalog, pg_temp";

// The body sits between $$ quotes, so it must not contain $$ itself; parameters such as $1 are
// fine. PostgreSQL refuses to replace a function whose result columns differ from the installed
// one, so changing a RETURNS list needs a drop first.
std::string Function(std::string_view signature, std::string_view body) {
  return rt::Sprint("CREATE OR REPLACE FUNCTION quorlax.", signature, " AS $$ ", body, kTail);
}

// Either the column expression (from version `since` on) or the
// placeholder of older sets.
std::string_view Since(int v, int since, std::string_view expr, std::string_view older) {
  // Thresholds take effect only through the sets listed at the end. One that falls between two
  // sets first applies in the next higher set, and one above the highest set never applies.
  return v >= since ? expr : older;
}

// The set's number becomes part of the text, so v = 96 returns a string starting with PG96. The
// remainder is fixed, so editing another function's body does not change it.
std::string FuncVersion(int v) {
  return Function("get_func_version() RETURNS text",
                  rt::Sprintf("SELECT 'PG%d-20181010'::text;", v));
}

// Placeholders are cast to the declared column type, so every set returns the same columns apart
// from c10. That one is the boolean waiting flag up to 9.4 and text from 9.6 on, where the view
// has wait events instead. CONCAT treats NULL as empty, so a session that waits for nothing yields
// "_".
std::string Processlist(int v) {
  const bool wait_events = v >= 96;
  return Function(
      rt::Sprint("get_processlist() RETURNS TABLE(c1 text, c2 inet, c3 integer, "
                 "c4 timestamp with time zone, c5 text, c6 timestamp with time zone, c7 text, "
                 "c8 timestamp with time zone, c9 name, c10 ",
                 wait_events ? "text" : "boolean",
                 ", c11 timestamp with time zone, c12 integer, c13 name)"),
      rt::Sprint(
          "SELECT ", Since(v, 90, "application_name", "NULL::text"),
          ", client_addr, client_port, now() AS now, ", Since(v, 92, "query", "current_query"),
          ", query_start, ", Since(v, 92, "state", "NULL::text"), ", ",
          Since(v, 92, "state_change", "NULL::timestamp with time zone"), ", usename, ",
          wait_events ? "CONCAT(wait_event_type,'_',wait_event) AS waiting" : "waiting",
          ", xact_start, ", Since(v, 92, "pid", "procpid"), ", datname FROM pg_stat_activity;"));
}

// Each lock row adds the age of its session's query in microseconds, capped at one second: a query
// started 0.25 s ago adds 250000, one started 10 s ago adds 1000000. The WHERE clause also drops
// sessions whose query_start is NULL.
std::string LockMetrics(int v) {
  return Function(
      "get_lockmetrics_v2() RETURNS TABLE(c1 text, c2 boolean, c3 bigint, c4 double precision)",
      rt::Sprint("SELECT locktype, granted, COUNT(*) AS cnt, "
                 "SUM(LEAST(EXTRACT(epoch FROM (now()-a.query_start))*1000000, 1000000)) tw "
                 "FROM pg_locks AS l JOIN pg_stat_activity AS a ON l.pid = a.",
                 Since(v, 92, "pid", "procpid"),
                 " WHERE now() > a.query_start GROUP BY locktype, granted;"));
}

// For the waiting pids in $1, finds who holds the object they wait for. l is the lock not granted,
// l2 a granted lock on the same object, and a the session owning l2. The result is the holder's
// pid with the number of distinct sessions it holds up, so one holder with two waiters gives a
// single row with count 2.
std::string Blockers(int v) {
  std::string_view holder;
  // A holder must be another session, inside a transaction and not itself waiting for a lock, so
  // the middle of a waiting chain is left out. IS DISTINCT FROM matters because wait_event_type is
  // NULL for a running session, and a plain <> would discard it.
  if (v >= 96) {
    holder =
        "a.pid<>l.pid AND a.wait_event_type IS DISTINCT FROM 'Lock' AND a.xact_start IS NOT NULL";
  } else if (v >= 92) {
    holder = "a.pid<>l.pid AND NOT a.waiting AND a.xact_start IS NOT NULL";
  } else {
    holder = "a.procpid<>l.pid AND NOT a.waiting AND a.xact_start IS NOT NULL";
  }
  std::string same_object;
  // Which of these columns are filled depends on the lock type, the others being NULL. A plain =
  // on two NULLs is not true and would lose the match, hence the null-safe comparison.
  for (std::string_view col : {"relation", "database", "transactionid", "virtualxid", "page",
                               "classid", "objid", "objsubid"}) {
    if (!same_object.empty()) same_object += " AND ";
    same_object += rt::Sprint("l2.", col, " IS NOT DISTINCT FROM l.", col);
  }
  return Function(
      "get_blockers(in integer[]) RETURNS TABLE(c1 integer, c2 bigint)",
      rt::Sprint("SELECT l2.pid, COUNT(DISTINCT l.pid) FROM pg_locks AS l "
                 "JOIN pg_stat_activity AS a ON ",
                 holder, " JOIN pg_locks AS l2 ON l2.pid=a.", Since(v, 92, "pid", "procpid"),
                 " AND l2.locktype=l.locktype AND l2.granted AND ", same_object,
                 " WHERE NOT l.granted AND l.locktype IN "
                 "('advisory','object','relation','transactionid') AND l.pid=ANY($1) "
                 "GROUP BY l2.pid;"));
}

std::string DBSizes(int v) {
  return Function("get_dbsizes() RETURNS TABLE(c1 name, c2 bigint)",
                  rt::Sprint("SELECT datname, pg_database_size(datname) FROM pg_database",
                             Since(v, 92, " WHERE datname <> 'rdsadmin'", ""), ";"));
}

// The pre-9.0 branch returns no rows but keeps the column types, because pg_table_size and
// pg_indexes_size do not exist there. The sizes are numeric since SUM over bigint yields numeric.
std::string SchemaSizes(int v) {
  return Function(
      "get_schemasizes() RETURNS TABLE(c1 name, c2 numeric, c3 numeric, c4 numeric)",
      v >= 90 ? "SELECT pg_namespace.nspname, SUM(pg_table_size(relid)), "
                "SUM(pg_indexes_size(relid)), SUM(pg_total_relation_size(relid)) "
                "FROM pg_statio_user_tables "
                "JOIN pg_namespace ON pg_statio_user_tables.schemaname = pg_namespace.nspname "
                "GROUP BY pg_namespace.nspname;"
              : "SELECT ''::name, 0::numeric, 0::numeric, 0::numeric "
                "FROM pg_statio_user_tables WHERE FALSE;");
}

// Before 9.0 the table and index parts read as zero while the total is still real, so the parts
// need not add up to it. Names carry no schema: equal table names in two schemas give two rows
// with the same c1.
std::string TableSizes(int v) {
  return Function("get_tablesizes() RETURNS TABLE(c1 name, c2 bigint, c3 bigint, c4 bigint)",
                  rt::Sprint("SELECT relname, ",
                             Since(v, 90, "pg_table_size(relid), pg_indexes_size(relid)",
                                   "0::bigint, 0::bigint"),
                             ", pg_total_relation_size(relid) FROM pg_statio_user_tables;"));
}

std::string IndexSizes() {
  return Function("get_indexsizes() RETURNS TABLE(c1 name, c2 bigint)",
                  "SELECT indexrelname, pg_relation_size(indexrelid) AS index_size "
                  "FROM pg_stat_user_indexes;");
}

// The 9.2 and 9.4 sets differ only in the text of get_func_version, as no other on-host function
// has a threshold between them.
std::vector<std::string> OnHostSet(int v) {
  return {FuncVersion(v), Processlist(v), LockMetrics(v), Blockers(v),
          DBSizes(v),     SchemaSizes(v), TableSizes(v),  IndexSizes()};
}

// The statement columns c4 to c16 of one set, summed (grouped by text) or
// not; columns the set's view lacks read as zero of the column's type.
std::string CounterColumns(int v, bool sum) {
  struct Col {
    std::string_view name;
    int since;
  };
  // The order here fixes the output: rows becomes c4 and temp_blks_written c14. Adding or moving
  // an entry shifts the columns after it, and the loop in StatementColumns has to follow.
  static constexpr Col kCounters[] = {
      {"rows", 0},
      {"shared_blks_hit", 90},
      {"shared_blks_read", 90},
      {"shared_blks_dirtied", 92},
      {"shared_blks_written", 90},
      {"local_blks_hit", 90},
      {"local_blks_read", 90},
      {"local_blks_dirtied", 92},
      {"local_blks_written", 90},
      {"temp_blks_read", 90},
      {"temp_blks_written", 90},
  };
  std::string out;
  for (const Col& c : kCounters) {
    if (!out.empty()) out += ", ";
    if (v < c.since) {
      // The zero's type follows what the real column would give: the counters are bigint, and
      // their SUM is numeric.
      out += sum ? "0::numeric" : "0::bigint";
    } else {
      out += sum ? rt::Sprint("SUM(", c.name, ")") : std::string(c.name);
    }
  }
  const bool shared_times = v >= 170;  // from 17 the times are per kind of block
  for (std::string_view t : {shared_times ? "shared_blk_read_time" : "blk_read_time",
                             shared_times ? "shared_blk_write_time" : "blk_write_time"}) {
    out += ", ";
    if (v < 92) {
      out += "0::double precision";
    } else {
      // The server keeps these times in milliseconds, so the factor gives microseconds: 2.5
      // becomes 2500.
      out += sum ? rt::Sprint("1000 * SUM(", t, ")") : rt::Sprint("1000 * ", t);
    }
  }
  return out;
}

// From 13 on the view keeps planning and execution time apart; c3 carries execution time only.
std::string_view TotalTime(int v) { return v >= 130 ? "total_exec_time" : "total_time"; }

// The counter type must agree with the query behind it: bigint for plain rows, numeric for sums.
// c4 to c14 are the eleven counters of CounterColumns, c15 and c16 its two times, and c17 and c18
// the database and user ids.
std::string StatementColumns(std::string_view counter) {
  std::string cols = rt::Sprint("c1 text, c2 ", counter, ", c3 double precision");
  for (int i = 4; i <= 14; ++i) cols += rt::Sprint(", c", i, " ", counter);
  return cols + ", c15 double precision, c16 double precision, c17 oid, c18 oid";
}

// The same text can be stored for several users or databases, so LIMIT 1 picks any of those rows.
std::string StatQuery(std::string_view view) {
  return Function("get_stat_query(in text, out c1 text)",
                  rt::Sprint("SELECT query FROM ", view, " WHERE MD5(query) = $1 LIMIT 1;"));
}

// Here the view's name is called as a function with one boolean, true asking for the query texts.
// The name passed in must therefore work both as a relation and as such a function from 9.4 on.
std::string StatQueryPK(std::string_view view) {
  return Function("get_stat_query_pk(in bigint, in bigint, in bigint, out c1 text)",
                  rt::Sprint("SELECT query FROM ", view,
                             "(true) WHERE (userid,dbid,queryid)=($1,$2,$3) LIMIT 1;"));
}

// Many texts for one read of the server's text file; $1 is an array of
// keys as get_stat_statements(_pk) write them, matched by hash.
std::string StatQueries(int v, std::string_view view) {
  // The hash is returned next to the text so the caller can match answers to keys. A key no longer
  // present yields no row, and a text stored for several users or databases comes back more than
  // once.
  return Function(
      "get_stat_queries(in text[]) RETURNS TABLE(c1 text, c2 text)",
      rt::Sprint("SELECT MD5(query), query FROM ", view, " WHERE MD5(query) IN (SELECT unnest($1))",
                 v >= 94 ? " AND queryid IS NOT NULL" : "", ";"));
}

// Keys are compared as text, so the format here must stay identical to the one in
// get_stat_statements_pk. The varchar lengths just fit: an oid has at most 10 digits, and a
// negative bigint at most 20 characters with its sign.
std::string StatQueriesPK(std::string_view view) {
  return Function("get_stat_queries_pk(in text[]) RETURNS TABLE(c1 text, c2 text)",
                  rt::Sprint("SELECT k, query FROM (SELECT userid::varchar(10) || ',' || "
                             "dbid::varchar(10) || ',' || queryid::varchar(20) AS k, query FROM ",
                             view, "(true)) s WHERE k IN (SELECT unnest($1));"));
}

// From 9.4 on rows are keyed by user, database and query id, and (false) leaves the query texts
// unread, which keeps frequent calls cheap; get_stat_queries_pk fetches the texts afterwards.
// Older sets have no such key, so they hash the text and use a different function name.
std::string StatStatements(int v, std::string_view view) {
  const bool pk = v >= 94;
  return Function(
      rt::Sprint(pk ? "get_stat_statements_pk" : "get_stat_statements", "() RETURNS TABLE(",
                 StatementColumns("bigint"), ")"),
      rt::Sprint("SELECT ",
                 pk ? "userid::varchar(10) || ',' || dbid::varchar(10) || ',' || "
                      "queryid::varchar(20)"
                    : "MD5(query)",
                 ", calls, 1000 * ", TotalTime(v), ", ", CounterColumns(v, false),
                 ", dbid, userid FROM ", view,
                 pk ? "(false) WHERE userid IS NOT NULL AND dbid IS NOT NULL AND queryid IS NOT "
                      "NULL;"
                    : " WHERE query IS NOT NULL;"));
}

// Adds up rows that share text, database and user but have separate entries. The key is the text's
// hash in every set, which is why the hash-based lookups are also part of the sets from 9.4 on.
std::string StatStatementsGrouped(int v, std::string_view view) {
  return Function(
      rt::Sprint("get_stat_statements_grouped() RETURNS TABLE(", StatementColumns("numeric"), ")"),
      rt::Sprint("SELECT MD5(query), SUM(calls), 1000 * SUM(", TotalTime(v), "), ",
                 CounterColumns(v, true), ", dbid, userid FROM ", view, " WHERE query IS NOT NULL",
                 v >= 94 ? " AND queryid IS NOT NULL" : "", " GROUP BY MD5(query), dbid, userid;"));
}

// Reports sessions whose state changed within the last second, so a caller polling less often
// misses some. c3 is the start in epoch seconds and c4 the time from query start to state change
// in nanoseconds, 0.25 s being 250000000. Before 9.2 there is no state_change, and the result is
// one row of NULLs rather than no rows.
std::string StatActivity(int v) {
  return Function(
      "get_stat_activity() RETURNS TABLE(c1 name, c2 name, c3 double precision, "
      "c4 double precision, c5 text, c6 text, c7 text, c8 integer, c9 inet, c10 integer)",
      v >= 92 ? "SELECT datname, usename, "
                "extract(epoch from query_start at time zone 'UTC') AS query_start, "
                "1000000000*extract(epoch from (state_change - query_start)), query, state, "
                "application_name, pid, client_addr, client_port FROM pg_stat_activity "
                "WHERE state_change >= now()-'1 second'::interval AND query_start IS NOT NULL;"
              : "SELECT NULL::name, NULL::name, NULL::double precision, NULL::double precision, "
                "NULL::text, NULL::text, NULL::text, NULL::integer, NULL::inet, NULL::integer;");
}

std::vector<std::string> OffHostSet(int v, std::string_view view) {
  // Sets from 9.4 on hold seven functions, with both the key-based and the hash-based lookups;
  // older ones hold five, without the key-based ones.
  if (v >= 94) {
    return {StatQueryPK(view),    StatQuery(view),         StatQueriesPK(view),
            StatQueries(v, view), StatStatements(v, view), StatStatementsGrouped(v, view),
            StatActivity(v)};
  }
  return {StatQuery(view), StatQueries(v, view), StatStatements(v, view),
          StatStatementsGrouped(v, view), StatActivity(v)};
}

}  // namespace

const Catalogue& OnHostFunctions() {
  // Built on first use and deliberately never freed, so the returned reference stays valid until
  // the process ends.
  static const Catalogue* c = new Catalogue{{"8.4", OnHostSet(84)},
                                            {"9.0", OnHostSet(90)},
                                            {"9.2", OnHostSet(92)},
                                            {"9.4", OnHostSet(94)},
                                            {"9.6", OnHostSet(96)}};
  return *c;
}

// Built anew on each call because the view's name is spliced into the statements, unquoted. Each
// label must agree with its number, as in "13" and 130. There is no 9.6 set, since no off-host
// function changes between 9.4 and 13.
Catalogue OffHostFunctions(std::string_view view) {
  return {{"8.4", OffHostSet(84, view)}, {"9.0", OffHostSet(90, view)},
          {"9.2", OffHostSet(92, view)}, {"9.4", OffHostSet(94, view)},
          {"13", OffHostSet(130, view)}, {"17", OffHostSet(170, view)}};
}

}  // namespace qx::helper_funcs
