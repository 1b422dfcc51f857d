#include "qx_pgsql_metrics/snapshot/snapshot.h"

#include <atomic>
#include <string>

#include "checkin/checkin.h"
#include "common/errlogger.h"
#include "dbcontrol/pq/error.h"
#include "metricagent/prefix.h"
#include "rt/task.h"

namespace qx::snapshot {
namespace {

constexpr std::string_view kTaskName = "clearPgStatTx";
constexpr std::string_view kUndefinedFunction = "42883";  // SQLSTATE undefined_function
constexpr int kProbeAttempts = 3;

std::atomic<bool> supported{false};
std::atomic<int64_t> retry_pause_ns{std::chrono::nanoseconds(std::chrono::seconds(1)).count()};

rt::Error RunClear(dbcontrol::DB& db) {
  auto r = db.Exec(metricagent::SQLCommentPrefix() + "SELECT pg_stat_clear_snapshot()");
  return r.ok() ? rt::Error() : r.error();
}

}  // namespace

const rt::Error& ErrUnsupported() {
  static const rt::Error err = rt::Error::New("pg_stat_clear_snapshot() unsupported");
  return err;
}

bool Supported() { return supported.load(); }

bool PgStatClearSnapshotSupported(dbcontrol::DB& db) {
  if (supported.load()) return true;
  for (int attempt = 1; attempt <= kProbeAttempts; ++attempt) {
    rt::Error err = RunClear(db);
    // A third failure is not examined: a server that keeps failing for other
    // reasons is assumed to have the function, and later clearings report
    // what goes wrong.
    if (!err || attempt == kProbeAttempts) break;
    if (pq::IsServerError(err) && pq::SQLState(err) == kUndefinedFunction) {
      supported.store(false);
      return false;
    }
    rt::Sleep(rt::Duration(retry_pause_ns.load()));
  }
  supported.store(true);
  return true;
}

rt::Error ClearPgStatSnapshot(dbcontrol::DB& db) {
  if (!supported.load()) return ErrUnsupported();
  return RunClear(db);
}

void ClearPgStatSnapshotTicker(const rt::Chan<polytick::Time>& in, dbcontrol::DB& db,
                               const rt::Chan<polytick::Time>& out) {
  common::ErrLogger errs("clearPgStatSnapshot: ", rt::Duration(0), false);
  while (auto tick = in.Recv()) {
    if (rt::Error err = ClearPgStatSnapshot(db)) {
      checkin::Update(kTaskName, checkin::kError, "");
      errs.Update(err);
      continue;
    }
    checkin::Update(kTaskName, checkin::kOK, "");
    // The collectors should see the newest tick, not one that waited while
    // the snapshot was being cleared.
    polytick::Time t = *tick;
    if (auto newer = in.TryRecv(); newer.ok()) t = *newer.value;
    out.Send(t);
    errs.Update(rt::Error());
  }
}

namespace testing {
void SetSupported(bool v) { supported.store(v); }
void SetRetryPause(rt::Duration d) { retry_pause_ns.store(d.count()); }
}  // namespace testing

}  // namespace qx::snapshot
