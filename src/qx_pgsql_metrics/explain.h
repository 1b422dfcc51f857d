// EXPLAIN of one query sample and scrubbing of its plan.
//
// explainQuery plans (never runs) a sample's text on a connection to the
// sample's database and hands back the plan record that travels with the
// sample: {"Explain": <the server's JSON plan>, "ExplainType":
// "pgsql/json/1", "ExplainWarnings": []}. The text comes from other
// programs, so it is sent as exactly one statement through the extended
// protocol, inside a read-only transaction with short statement and lock
// time-outs that is always rolled back.
//
// A failed EXPLAIN keeps that database and query pair out for an hour (the
// failure memory). A syntax error before any EXPLAIN of the process has
// succeeded means the server cannot EXPLAIN this way at all, when a
// trivial EXPLAIN fails the same way; otherwise the sample was malformed.
//
// Called from one task only (the EXPLAIN task); the memory needs no lock.
#ifndef QX_MAIN_EXPLAIN_H_
#define QX_MAIN_EXPLAIN_H_

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_client/records.h"
#include "core/stats/sketch/lastseen32p/lastseen32p.h"
#include "core/telemetry/sample.h"
#include "core/ts/ts.h"
#include "dbcontrol/dbcontrol.h"
#include "rt/error.h"

namespace qx::main {

// "blacklisted database or query": the pair failed within the last hour.
const rt::Error& ErrExplainBlacklisted();
// "postgres server does not support EXPLAIN (VERBOSE, FORMAT JSON)".
const rt::Error& ErrExplainUnsupported();

// What the process remembers of its EXPLAINs: the failure sketch (database
// keys and database-query keys, with the second of their last failure),
// whether any EXPLAIN has succeeded, and the clock.
struct ExplainMemory {
  lastseen32p::Sketch failures;
  bool succeeded = false;
  std::function<ts::Ts()> now = [] { return ts::Now(); };

  // True when `key` failed less than an hour before `t`.
  bool Failing(uint64_t key, ts::Ts t) const;
};
// The process-wide memory (capacity 2000), made at first use.
ExplainMemory& ProcessExplainMemory();

// The key of a database in the failure memory.
uint64_t DatabaseKey(std::string_view database);

struct planInsights {
  bool seqScan = false;
  // "host.queries.q.<id>.no_index.tput" (gauge) and
  // "host.totals.queries.no_index.tput" (count), both 1, for a sequential
  // scan; none otherwise.
  std::vector<telemetry::Specimen> getMetrics(uint64_t query_id) const;
};

struct ExplainResult {
  std::string plan;  // the plan record as JSON text
  planInsights insights;
  std::optional<api_client::ExplainError> explain_error;  // server errors only
  rt::Error err;
};

// EXPLAINs `text` (query id `query_id`) on `db`, opened on `database`.
// With `scrub`, values that may carry user data are replaced in the plan.
ExplainResult explainQuery(dbcontrol::DB& db, uint64_t query_id, std::string_view text,
                           std::string_view database, bool scrub,
                           ExplainMemory& memory = ProcessExplainMemory());

// Scrubbing in place: sensitive keys always lose their values, known keys
// and numbers keep theirs, every other text, boolean or null is replaced.
inline constexpr char kRemovedText[] = "<removed due to potentially sensitive data>";
void removePII(nlohmann::ordered_json& plans);
void removePiiFromNode(nlohmann::ordered_json& node);
void removePiiFromList(nlohmann::ordered_json& list);

// Whether any plan of the array scans a table sequentially.
bool analyzePlan(const nlohmann::ordered_json& plans);

}  // namespace qx::main

#endif  // QX_MAIN_EXPLAIN_H_
