// One row of the processlist and what a tick adds up from its rows.
//
// A Session holds the scan targets of one pg_stat_activity row (or of the
// helper function's row); a column the statement does not select keeps its
// initial null. The tick's accumulators (Tick) are emptied at every tick;
// the Memory outlives ticks and restarts of the task.
#ifndef QX_MAIN_PROCESSLIST_SESSION_H_
#define QX_MAIN_PROCESSLIST_SESSION_H_

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "dbcontrol/pq/value.h"
#include "rt/duration.h"
#include "rt/textmap.h"

namespace qx::main::processlist {

using Time = pq::Timestamp;

struct Session {
  std::optional<std::string> usename, datname, application_name, client_addr;
  std::optional<Time> xact_start, query_start, state_change;
  std::optional<std::string> waiting;  // the boolean as text, or "<type>_<event>"
  std::optional<std::string> state;
  std::optional<std::string> query;  // the statement text
  std::optional<int64_t> pid, client_port;
  Time now{};  // the server's now() for the row
};

// The columns a statement may select, each with its target in a Session.
enum class Column : uint8_t {
  kUsename,
  kDatname,
  kApplicationName,
  kClientAddr,
  kXactStart,
  kQueryStart,
  kStateChange,
  kWaiting,
  kState,
  kQuery,
  kPid,
  kClientPort,
  kNow,
};
pq::Dest Target(Session& s, Column c);

// One accumulator: a number of sessions and their summed time.
struct pgStat {
  double count = 0;
  rt::Duration time{0};
};

// Text keys looked up by view, so that a row allocates no key it has seen.
using rt::TextMap;

// The accumulator of `key`, made when missing.
inline pgStat& At(TextMap<pgStat>& m, std::string_view key) {
  auto it = m.find(key);
  return it != m.end() ? it->second : m.emplace(std::string(key), pgStat{}).first->second;
}

// Everything one tick adds up; Clear keeps the allocations for the next.
struct TickStats {
  TextMap<pgStat> states, users;
  std::unordered_map<uint64_t, pgStat> queries;
  std::unordered_map<std::string, double> waits;
  double in_transaction = 0;
  int64_t rows = 0;
  rt::Duration max_autovacuum{0}, max_manual_vacuum{0};
  std::unordered_set<uint64_t> seen;              // backends with a key
  std::unordered_map<uint64_t, bool> candidates;  // backend -> counts as locked
  std::unordered_set<uint64_t> long_running;      // past the threshold this tick
  std::set<std::string> autovacuum_tables;        // "schema.table"

  void Clear();
};

// What the collector keeps for the life of the process: the last query id
// per backend (pid) and the backends whose long-running event was sent.
// Only the processlist task touches it.
struct Memory {
  std::unordered_map<uint64_t, uint64_t> last_query;
  std::unordered_set<uint64_t> long_running_sent;
};

// True when the waiting value says the session waits. Idle sessions,
// background processes between rounds and sleeping statements report a
// wait event of type Activity, Client or Timeout: none of those waits.
bool Waits(const std::optional<std::string>& waiting);

// "schema.table" of an autovacuum's text ("autovacuum: VACUUM ANALYZE
// public.orders"), or nothing when its first word names no such table.
std::optional<std::string> AutovacuumTable(std::string_view text);

}  // namespace qx::main::processlist

#endif  // QX_MAIN_PROCESSLIST_SESSION_H_
