// The local slow-log source: the newest file of the server's log directory,
// read once from its first line to its end.
#ifndef QX_MAIN_SLOWLOG_LOCAL_H_
#define QX_MAIN_SLOWLOG_LOCAL_H_

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/telemetry/sample.h"
#include "dbcontrol/dbcontrol.h"
#include "metricagent/samplelink_chan.h"
#include "qx_pgsql_metrics/slowlog/slowlog.h"
#include "rt/chan.h"
#include "rt/error.h"

namespace qx::main {

// Longest line the reader passes on, without its line feed.
inline constexpr size_t kMaxSlowLogLine = 65536;

// The path of the log file whose name sorts last in the server's
// log_directory (as the settings capture read it; with `show_variables` 0
// or less there is no capture and this fails at once). An absolute
// log_directory is used as is, a relative one under data_directory.
rt::Result<std::string> getSlowLogSourceFile(dbcontrol::DB& db, int64_t show_variables);

// Sends the lines of `f` on `lines` (waiting while it is full), line feeds
// removed, until the end of the file or until `stop` is closed (nil: never).
// A line longer than kMaxSlowLogLine is skipped in bounded memory with a
// warning, and reading goes on. Returns the lines sent, or the read error;
// closes neither `f` nor `lines`.
rt::Result<uint64_t> SendFileLines(std::FILE* f, const rt::Chan<std::string>& lines,
                                   const rt::Chan<bool>& stop);

// The local log reader: finds and opens the file (either failing is
// fatal), starts the slow-log path on its lines and a task that reads the
// file to its end, or until the shared ticker stops. The task then closes
// the line channel, waits until the path has finished (so nothing is lost
// in flight and nothing is sent after the entry closes its channels),
// gives the last query samples two seconds to leave (unless the agent is
// already stopping), logs "Slow-log consumed, exiting" and interrupts the
// agent.
void StartLocalSlowLog(dbcontrol::DB& db, int64_t show_variables,
                       const rt::Chan<telemetry::Sample>& metrics,
                       const metricagent::QuerySampleChan& samples,
                       const SlowLogServices& services);

}  // namespace qx::main

#endif  // QX_MAIN_SLOWLOG_LOCAL_H_
