// The processlist collector's work on one tick, after its statement ran:
// the rows turned into accumulators, the long-running and autovacuum
// events, the blocker and lock steps, and the sample.
//
// A Collector belongs to the processlist task. Its statements are fixed by
// discovery (discovery.h); the Memory it is given outlives it.
#ifndef QX_MAIN_PROCESSLIST_COLLECTOR_H_
#define QX_MAIN_PROCESSLIST_COLLECTOR_H_

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api_client/records.h"
#include "checkin/checkin.h"
#include "core/polytick/clock.h"
#include "core/telemetry/sample.h"
#include "dbcontrol/dbcontrol.h"
#include "queries/digest_queue.h"
#include "qx_pgsql_metrics/fault_observation.h"
#include "qx_pgsql_metrics/processlist/session.h"
#include "rt/chan.h"
#include "rt/duration.h"
#include "rt/error.h"

namespace qx::main::processlist {

inline constexpr std::string_view kTask = "getPgStatActivity";
inline constexpr std::string_view kLongRunningQueryEventType = "Long Running Query";
inline constexpr std::string_view kLongAutovacuumEventType = "Long-running autovacuum";

// The outside of the collector: channels, options and the handle.
struct Env {
  rt::Chan<telemetry::Sample> metrics;
  rt::Chan<api_client::Event> events;
  std::shared_ptr<queries::DigestQueue> digests;  // may be null
  rt::Chan<faultObservation> conc;                // may be nil
  dbcontrol::DB* db = nullptr;
  uint64_t host = 0;
  rt::Duration long_running_threshold{0};             // 0: no events
  std::map<std::string, rt::Duration> vacuum_events;  // level -> running time
};

// The statements of the lock steps; an empty text is a step not in use.
// The blockers statement holds "%s" where the pid list goes.
struct LockStatements {
  std::string blockers;
  std::string lock_metrics;
};

// Where the pid list goes in a blockers statement: its last "%s". The
// comment prefix in front may hold one of its own, when '%' is the
// name/value delimiter of the tags.
inline size_t PidListAt(std::string_view blockers) { return blockers.rfind("%s"); }

// The rows of the tick statement, or a stand-in in tests.
class SessionRows {
 public:
  virtual ~SessionRows() = default;
  virtual bool Next() = 0;
  virtual rt::Error ScanInto(std::span<const pq::Dest> targets) = 0;
  // Closes the result; the error that ended it, if any.
  virtual rt::Error Close() = 0;
};

class Collector {
 public:
  Collector(Env env, Memory& memory, std::vector<Column> columns, LockStatements locks);

  // Reads the tick's rows and, unless the result set failed before any
  // row, sends the tick's sample (waiting) and returns true.
  bool Tick(polytick::Time t, SessionRows& rows, checkin::State& state);

  const LockStatements& locks() const { return locks_; }

  // The steps of one tick, in order; exposed for tests.
  void AddSession(const Session& s);
  void EndOfTick(polytick::Time t);
  void AddProcesslistLocks(telemetry::Sample& sample);
  void AddLockMetrics(telemetry::Sample& sample);
  void AddPoints(telemetry::Sample& sample) const;
  TickStats& tick() { return tick_; }

 private:
  uint64_t QueryID(std::string_view text);
  void OfferDigest(uint64_t id);
  void ActiveBackend(uint64_t key, uint64_t id, bool waiting, rt::Duration d, const Session& s);
  void SendEvent(api_client::Event e);
  // The cleaned user name as a metric component, cut to 32 bytes.
  const std::string& UserKey(const std::string& name);

  Env env_;
  Memory& memory_;
  std::vector<Column> columns_;
  Session session_;
  std::vector<pq::Dest> targets_;
  LockStatements locks_;
  TickStats tick_;
  std::string digest_buf_;  // the text digested in place
  std::string digest_;      // the last digest computed
  TextMap<std::string> user_keys_;
  struct AutovacuumState {
    polytick::Time start;
    std::set<std::string> triggered;
  };
  std::map<std::string, AutovacuumState> autovacuums_;
};

// The fixed query id of every autovacuum.
uint64_t AutovacuumQueryID();

}  // namespace qx::main::processlist

#endif  // QX_MAIN_PROCESSLIST_COLLECTOR_H_
