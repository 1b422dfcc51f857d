// The uptime watcher: reads the server's uptime every second and raises an
// event when it went down (the server restarted) or when the server cannot
// be reached. It sends no metric.
#ifndef QX_MAIN_UPTIME_H_
#define QX_MAIN_UPTIME_H_

#include "api_client/records.h"
#include "core/polytick/clock.h"
#include "dbcontrol/dbcontrol.h"
#include "rt/chan.h"

namespace qx::main {

inline constexpr std::string_view kRestartEventType = "Database Server Restart";
inline constexpr std::string_view kConnectionErrorEventType = "Database Connection Error";

// Returns when `ticks` (the shared ticker's) closes. Records the check-in
// "getUptime" by name. Connection-error events are sent waiting; restart
// events are offered without waiting.
void getUptime(const rt::Chan<api_client::Event>& events, const rt::Chan<polytick::Time>& ticks,
               dbcontrol::DB& db);

}  // namespace qx::main

#endif  // QX_MAIN_UPTIME_H_
