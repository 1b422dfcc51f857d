// Clearing of the statistics snapshot.
//
// Inside one transaction PostgreSQL serves the statistics views from a
// snapshot taken at their first use, so a long-lived connection would read
// the same numbers again and again. When the server has
// pg_stat_clear_snapshot(), the agent clears the snapshot before each read
// of the statistics views: the tick relay clears it and only then passes
// the tick on to the collectors of the database ticker; other readers call
// ClearPgStatSnapshot themselves.
//
// The supported flag is process-wide. The probe writes it once at start-up,
// before the relay and the other callers run; they only read it.
#ifndef QX_MAIN_SNAPSHOT_SNAPSHOT_H_
#define QX_MAIN_SNAPSHOT_SNAPSHOT_H_

#include "core/polytick/clock.h"
#include "dbcontrol/dbcontrol.h"
#include "rt/chan.h"
#include "rt/duration.h"
#include "rt/error.h"

namespace qx::snapshot {

// "pg_stat_clear_snapshot() unsupported", returned by ClearPgStatSnapshot
// while the flag is false.
const rt::Error& ErrUnsupported();

// True when the server accepts the clearing statement. Answers true at once
// once the flag is set; otherwise makes up to three attempts one second
// apart: a server error "undefined_function" on the first two answers false,
// a success or a third failure of any kind answers true.
bool PgStatClearSnapshotSupported(dbcontrol::DB& db);

// The flag as the last probe left it (false before any probe).
bool Supported();

// Clears the snapshot; ErrUnsupported() without touching the server when
// the flag is false.
rt::Error ClearPgStatSnapshot(dbcontrol::DB& db);

// For each tick of `in`: clears the snapshot and, when that worked, sends
// the newest waiting tick on `out`, waiting for a reader. A failed clearing
// forwards nothing for that tick. Records the check-in "clearPgStatTx".
// Returns when `in` is closed; the caller closes `out`.
void ClearPgStatSnapshotTicker(const rt::Chan<polytick::Time>& in, dbcontrol::DB& db,
                               const rt::Chan<polytick::Time>& out);

namespace testing {
void SetSupported(bool v);
// Replaces the pause between probe attempts (one second).
void SetRetryPause(rt::Duration d);
}  // namespace testing

}  // namespace qx::snapshot

#endif  // QX_MAIN_SNAPSHOT_SNAPSHOT_H_
