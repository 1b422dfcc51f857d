// Replication state: what kind of PostgreSQL host the agent watches (the
// role), whether it can serve secondaries and whether it is one (the
// capability), the backend's host configuration written on every change,
// events when a secondary's replication stops, pauses or starts again, and
// the delay metrics.
//
// The facilities of the server are detected once per process (the first
// CheckClusterViews): whether pg_stat_wal_receiver can be read, whether the
// settings allow WAL senders (this waits for the first settings capture),
// the role, and, at the first status read, which WAL function names the
// server has. The detection and the first status read run on the entry's
// task before the collector starts.
#ifndef QX_MAIN_REPL_REPL_H_
#define QX_MAIN_REPL_REPL_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "api_client/records.h"
#include "checkin/checkin.h"
#include "core/polytick/clock.h"
#include "core/telemetry/sample.h"
#include "dbcontrol/dbcontrol.h"
#include "qx_pgsql_metrics/repl/role.h"
#include "rt/chan.h"
#include "rt/error.h"
#include "sendstuff/sendstuff.h"

namespace qx::repl {

// One side of replication.
enum class ReplicationStatus : uint8_t {
  kUndetermined = 0,
  kNo = 1,      // primary: cannot serve; secondary: not in recovery
  kBroken = 2,  // primary: nobody connected; secondary: WAL receiver not running
  kPaused = 3,  // secondary: replay paused
  kOk = 4,
};
std::string_view String(ReplicationStatus s);  // "", "no", "broken", "paused", "ok"
inline bool Known(ReplicationStatus s) { return s != ReplicationStatus::kUndetermined; }
inline bool Capable(ReplicationStatus s) {
  return s == ReplicationStatus::kBroken || s == ReplicationStatus::kPaused ||
         s == ReplicationStatus::kOk;
}

// The result of one status read.
struct clusterStatus {
  bool IsInRecovery = false;
  bool ReplayPaused = false;
  bool ReceiveNull = false;
  bool ReplayNull = false;
  bool Equal = false;
  bool XactReplayNull = false;
  bool WalRecvRunning = false;
  bool WalSendAvail = false;
  double ReplLagSecs = 0;
  int64_t NumSecondaries = -1;

  // The fields with their names: "{IsInRecovery:false ReplayPaused:false ...}".
  std::string String() const;
};

// The detection, then one status read; that read's error.
rt::Error CheckClusterViews(dbcontrol::DB& db);

// Reads the status on every tick, keeps the backend's host configuration
// up to date, raises the replication events (offered without waiting) and
// sends the delay metrics (waiting). Returns when `ticks` closes.
void GetReplicationStatus(const rt::Chan<telemetry::Sample>& metrics,
                          const rt::Chan<api_client::Event>& events,
                          const rt::Chan<polytick::Time>& ticks, dbcontrol::DB& db,
                          checkin::State& state);

// Whether the settings allow WAL senders: max_wal_senders above 0 and a
// wal_level other than "minimal". A max_wal_senders that is no integer, or
// no wal_level, is an error.
rt::Result<bool> walSendersAvail(const sendstuff::Vars& settings);

// The capability text for (can serve, is in recovery).
std::string_view Capability(bool primary, bool secondary);

// Updates the primary and secondary states and the number of secondaries
// from `status`; on a change logs the role line and calls SendRole.
void setRoles(const clusterStatus& status, ReplicationStatus* primary, ReplicationStatus* secondary,
              int64_t* secondaries);

// (delay, no-data time) in seconds; -1 delay when there is none to report.
std::pair<double, double> getReplicationLagSecs(const clusterStatus& status);

namespace testing {
// Replaces the status read; nullptr puts the real one back.
void SetFetchClusterStatus(std::function<rt::Result<clusterStatus>(dbcontrol::DB&)> fetch);
// Forgets the detection and the flags.
void Reset();
}  // namespace testing

}  // namespace qx::repl

#endif  // QX_MAIN_REPL_REPL_H_
