/*
 * Fetches PostgreSQL's JSON plan for a sampled statement, strips it of literals on request, and
 * packs it for the backend together with a flag for sequential scans. explainQuery() drives the
 * work: it skips keys that failed recently, runs the EXPLAIN in a transaction that is rolled back,
 * checks the shape of the result, scrubs it, serialises it and analyses it. ExplainMemory carries
 * state from one call to the next: when each key last failed, and whether this form of EXPLAIN has
 * ever worked. The plan is set only when every step succeeded; otherwise the result's err says
 * why.
 */
#include "qx_pgsql_metrics/explain.h"

#include <array>
#include <string>

#include "api_client/json.h"
#include "core/ident/ident.h"
#include "dbcontrol/pq/error.h"
#include "metricagent/prefix.h"
#include "rt/fmt.h"

namespace qx::main {

namespace {

using ojson = nlohmann::ordered_json;

// Without ANALYZE the server plans the statement but does not execute it.
constexpr char kExplainPrefix[] = "EXPLAIN (VERBOSE, FORMAT JSON) ";
// Planning runs immutable functions with constant arguments, and a DDL lock
// on a table of the sample must not hold the EXPLAIN queue: the
// transaction is read-only and short, and it is always rolled back.
constexpr char kBegin[] =
    "BEGIN READ ONLY; SET LOCAL statement_timeout = '2s'; SET LOCAL lock_timeout = '1s'";
constexpr uint32_t kFailureWindow = 3600;  // seconds a failing key stays out
constexpr uint32_t kFailureCapacity = 2000;

// Values under these keys are replaced whole, whatever their type, since they hold expressions
// from the statement. The array sizes must match the lists: a spare slot would be an empty view
// and match an empty key.
constexpr std::array<std::string_view, 6> kSensitiveKeys = {
    "Filter", "Hash Cond", "Index Cond", "Merge Cond", "Recheck Cond", "Output"};
// Text under these keys survives scrubbing; text under a key in neither list is removed, so a new
// server field stays hidden until it is added here.
constexpr std::array<std::string_view, 22> kKnownKeys = {
    "Actual Loops", "Actual Rows",     "Actual Startup Time", "Actual Total Time",
    "Alias",        "Function Name",   "Group Key",           "Index Name",
    "Join Type",    "Node Type",       "Parent Relationship", "Plan Rows",
    "Plan Width",   "Relation Name",   "Scan Direction",      "Sort Key",
    "Sort Method",  "Sort Space Type", "Sort Space Used",     "Startup Cost",
    "Total Cost",   "Total Runtime"};

template <size_t N>
bool In(const std::array<std::string_view, N>& keys, std::string_view k) {
  for (std::string_view x : keys) {
    if (x == k) return true;
  }
  return false;
}

// Searches a plan tree depth first for a "Seq Scan" node. The flag is only ever set, not cleared,
// so the caller must start it at false. A "Hash Join" whose "Plans" hold an "Index Scan" and a
// "Seq Scan" sets it through the second child.
void analyzeSubplan(const ojson& plan, bool* seq_scan) {
  auto type = plan.find("Node Type");
  if (type != plan.end() && type->is_string() &&
      type->get_ref<const std::string&>() == "Seq Scan") {
    *seq_scan = true;
    return;
  }
  auto subs = plan.find("Plans");
  if (subs == plan.end() || !subs->is_array()) return;
  for (const ojson& sub : *subs) {
    if (sub.is_object()) analyzeSubplan(sub, seq_scan);
  }
}

// Runs the EXPLAIN of `text` in its own read-only transaction and reads the
// plan's text into *out.
rt::Error RunExplain(dbcontrol::DB& db, std::string_view text, std::string* out) {
  const std::string prefix = metricagent::SQLCommentPrefix();
  auto tx = db.BeginWith(prefix + kBegin);
  if (!tx.ok()) return tx.error();
  std::string statement = prefix + kExplainPrefix;
  statement.append(text);
  rt::Error err = tx->QueryRowSingle(statement).Scan(*out);
  // A failed EXPLAIN must not leave its aborted transaction behind.
  tx->RollbackWith(prefix + "ROLLBACK");
  return err;
}

}  // namespace

const rt::Error& ErrExplainBlacklisted() {
  static const rt::Error e = rt::Error::New("blacklisted database or query");
  return e;
}

const rt::Error& ErrExplainUnsupported() {
  static const rt::Error e =
      rt::Error::New("postgres server does not support EXPLAIN (VERBOSE, FORMAT JSON)");
  return e;
}

// A key is out while its last failure is less than 3600 seconds old: at t = 10000 a failure at
// 6401 still counts, one at 6400 does not. The signed 64-bit arithmetic matters for small t, where
// 1000 - 3600 must give -2600 and not wrap round.
bool ExplainMemory::Failing(uint64_t key, ts::Ts t) const {
  lastseen32p::Seen seen = failures.Lookup(key);
  return seen.certainty == lastseen32p::SeenCertainty::kSeen &&
         static_cast<int64_t>(seen.time) >
             static_cast<int64_t>(static_cast<uint32_t>(t)) - kFailureWindow;
}

// One memory serves the whole process. It is built on first use and deliberately not destroyed, so
// tasks still running during exit can go on using it.
ExplainMemory& ProcessExplainMemory() {
  static ExplainMemory* m = [] {
    auto made = lastseen32p::NewSketch(kFailureCapacity);
    auto* mem = new ExplainMemory{std::move(made).value()};
    return mem;
  }();
  return *m;
}

uint64_t DatabaseKey(std::string_view database) { return ident::IDFromString(database); }

// Gives nothing for a plan without a sequential scan. Otherwise each explained sample counts as 1,
// once under its query and once in the host total; query id 255 appears as 00000000000000ff.
std::vector<telemetry::Specimen> planInsights::getMetrics(uint64_t query_id) const {
  if (!seqScan) return {};
  return {{rt::Sprintf("host.queries.q.%016x.no_index.tput", query_id), 1, telemetry::kGauge},
          {"host.totals.queries.no_index.tput", 1, telemetry::kCount}};
}

void removePII(ojson& plans) {
  for (ojson& node : plans) {
    if (node.is_object()) removePiiFromNode(node);
  }
}

// Scrubs in place. Sensitive keys are tested before the value's type because "Output", for one, is
// a list that must go as a whole. {"Node Type": "Seq Scan", "Filter": "(id = 5)", "Plan Rows": 1}
// loses only the filter's text.
void removePiiFromNode(ojson& node) {
  for (auto it = node.begin(); it != node.end(); ++it) {
    ojson& v = it.value();
    if (In(kSensitiveKeys, it.key())) {
      v = kRemovedText;
    } else if (v.is_object()) {
      removePiiFromNode(v);
    } else if (v.is_array()) {
      removePiiFromList(v);
    } else if (In(kKnownKeys, it.key()) || v.is_number()) {
      // kept
    } else {
      v = kRemovedText;
    }
  }
}

// List elements have no key to vouch for them, so plain strings go even under a known key: a "Sort
// Key" list keeps its length but not its column names.
void removePiiFromList(ojson& list) {
  for (ojson& v : list) {
    if (v.is_object()) {
      removePiiFromNode(v);
    } else if (v.is_array()) {
      removePiiFromList(v);
    } else if (!v.is_number()) {
      v = kRemovedText;
    }
  }
}

bool analyzePlan(const ojson& plans) {
  bool seq_scan = false;
  for (const ojson& p : plans) {
    if (!p.is_object()) continue;
    auto plan = p.find("Plan");
    if (plan != p.end() && plan->is_object()) analyzeSubplan(*plan, &seq_scan);
  }
  return seq_scan;
}

ExplainResult explainQuery(dbcontrol::DB& db, uint64_t query_id, std::string_view text,
                           std::string_view database, bool scrub, ExplainMemory& memory) {
  ExplainResult out;
  // Mixing in the database keeps a statement that fails in one database from being blocked in
  // another.
  const uint64_t key = DatabaseKey(database) ^ query_id;
  const ts::Ts now = memory.now();
  if (memory.Failing(key, now)) {
    out.err = ErrExplainBlacklisted();
    return out;
  }

  std::string bytes;
  rt::Error err = RunExplain(db, text, &bytes);
  if (!err && bytes.empty()) err = rt::Error::New("unexpected EOF");
  if (err) {
    // An empty result counts as a failure too. The time stored is the one taken before the EXPLAIN
    // ran.
    memory.failures.Update(key, now);
    if (const pq::ErrorInfo* info = pq::Info(err); info && info->kind == pq::ErrorKind::kServer) {
      // Server messages echo the statement's literals: a scrubbed plan's
      // error keeps only its SQLSTATE.
      out.explain_error = api_client::ExplainError{
          0, info->code,
          rt::Sprintf("%s - %s", info->code, scrub ? std::string(kRemovedText) : info->message)};
      out.err = err;
      // A syntax error before any success may mean this server cannot
      // EXPLAIN this way at all, or only that the sample is malformed: a
      // trivial statement tells which.
      if (info->code == "42601" && !memory.succeeded) {
        std::string probe;
        rt::Error perr = RunExplain(db, "SELECT 1", &probe);
        if (!perr && !probe.empty()) {
          memory.succeeded = true;
        } else if (pq::SQLState(perr) == "42601") {
          out.err = ErrExplainUnsupported();
        }
      }
    } else {
      out.err = err;
    }
    return out;
  }

  // With exceptions off, malformed text yields a discarded value, which has to be tested before
  // anything else is done with it.
  ojson plans = ojson::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (plans.is_discarded() || !plans.is_array()) {
    out.err = rt::Error::New(plans.is_discarded()
                                 ? "invalid character in EXPLAIN output"
                                 : "json: cannot unmarshal EXPLAIN output into a list of plans");
    return out;
  }
  for (const ojson& p : plans) {
    if (!p.is_object()) {
      out.err = rt::Error::New("json: cannot unmarshal EXPLAIN output into a list of plans");
      return out;
    }
  }
  if (plans.empty()) {
    out.err = rt::Error::New("unexpected EOF");
    return out;
  }
  // Scrubbing must come before serialising, or the literals would be in the output. The later
  // analysis still works on the scrubbed plan, because "Node Type" is a known key and the nesting
  // of objects and lists is kept.
  if (scrub) removePII(plans);

  api_client::JsonWriter w;
  w.BeginObject();
  w.Key("Explain");
  api_client::WriteValue(w, plans);
  w.Key("ExplainType");
  w.String("pgsql/json/1");
  w.Key("ExplainWarnings");
  w.BeginArray();
  w.EndArray();
  w.EndObject();
  auto json = std::move(w).Finish();
  if (!json.ok()) {
    out.err = json.error();
    return out;
  }
  if (json->empty()) {
    out.err = rt::Error::New("EOF");
    return out;
  }
  memory.succeeded = true;
  out.plan = std::move(json).value();
  out.insights.seqScan = analyzePlan(plans);
  return out;
}

}  // namespace qx::main
