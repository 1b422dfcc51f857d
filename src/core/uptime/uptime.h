// Seconds the process has been up, from a counter that a task started at
// process initialisation advances once a second. It reads 1 during the
// first two seconds, afterwards the whole seconds since the task started.
// Safe to call from any task.
#ifndef QX_CORE_UPTIME_UPTIME_H_
#define QX_CORE_UPTIME_UPTIME_H_

#include <cstdint>

namespace qx::uptime {

int32_t GetUptimeSeconds();

}  // namespace qx::uptime

#endif  // QX_CORE_UPTIME_UPTIME_H_
