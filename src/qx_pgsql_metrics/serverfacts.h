// Facts about the server for others: the slow-statement threshold offered
// to the query-capture agent on the local link, and the versions of the
// server's available extensions reported once as host variables.
#ifndef QX_MAIN_SERVERFACTS_H_
#define QX_MAIN_SERVERFACTS_H_

#include "checkin/checkin.h"
#include "common/metric_agent_data.h"
#include "core/polytick/clock.h"
#include "dbcontrol/dbcontrol.h"
#include "rt/chan.h"
#include "sendstuff/sendstuff.h"

namespace qx::main {

// Every 60th tick records OK on `state` and, when the server's
// log_min_duration_statement is known and above 0, offers it on
// `server_info` without waiting (a full channel drops it). Returns at once
// for a nil `server_info`, else when `ticks` closes.
void sendServerInfo(const rt::Chan<common::MetricAgentData>& server_info,
                    const rt::Chan<polytick::Time>& ticks, checkin::State& state);

// Sends {"extensions|<name>|version": default version} of every available
// extension on `vars`, waiting; gives up on the first error. Runs once.
void sendExtVersions(dbcontrol::DB& db, const rt::Chan<sendstuff::Vars>& vars);

}  // namespace qx::main

#endif  // QX_MAIN_SERVERFACTS_H_
