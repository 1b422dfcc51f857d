// The processlist collector: every tick of the database ticker it reads
// all sessions of pg_stat_activity (or, for a role that may not, of the
// helper function quorlax.get_processlist()) and sends one sample of
// counts and times per state, user and query id, sessions in a
// transaction and waiting, the longest vacuums, blockers and locks. It
// raises the long-running query and autovacuum events, offers every
// running statement to the digest queue and the number of active sessions
// to the stall detector.
#ifndef QX_MAIN_PROCESSLIST_PROCESSLIST_H_
#define QX_MAIN_PROCESSLIST_PROCESSLIST_H_

#include <string>

#include "checkin/checkin.h"
#include "qx_pgsql_metrics/processlist/collector.h"
#include "qx_pgsql_metrics/processlist/session.h"

namespace qx::main {

struct ProcesslistOptions {
  bool can_read_activity = true;       // the role may read pg_stat_activity
  std::string lock_detector = "true";  // enable-plist-lock-detector
};

// Returns when discovery fails (the check-in then says Error) or when
// `ticks` closes. Samples and events are sent waiting; observations are
// offered to env.conc without waiting. The caller closes env.conc.
void getPgStatActivity(const processlist::Env& env, const rt::Chan<polytick::Time>& ticks,
                       const ProcesslistOptions& opts, processlist::Memory& memory,
                       checkin::State& state);

}  // namespace qx::main

#endif  // QX_MAIN_PROCESSLIST_PROCESSLIST_H_
