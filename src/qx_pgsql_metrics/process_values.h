// Process-wide values that the server collectors share with the rest of
// the program.
//
// - TrackActivityQuerySize: the server's track_activity_query_size in
//   bytes (1024 until the settings capture reads it); the limit of query
//   texts read from pg_stat_activity.
// - LogMinDurationStatement: the server's log_min_duration_statement in
//   milliseconds (0 until the settings capture reads it); offered to the
//   query-capture agent as a server fact.
// - FaultHighAlert: set by the fault sender while a fault is recent; the
//   settings capture then reads the settings on every tick.
//
// The settings capture is the only writer of the first two, the fault
// sender of the third; every access is atomic.
#ifndef QX_MAIN_PROCESS_VALUES_H_
#define QX_MAIN_PROCESS_VALUES_H_

#include "common/atomic.h"

namespace qx::main {

common::AtomicUint64& TrackActivityQuerySize();
common::AtomicUint64& LogMinDurationStatement();
common::AtomicBool& FaultHighAlert();

}  // namespace qx::main

#endif  // QX_MAIN_PROCESS_VALUES_H_
