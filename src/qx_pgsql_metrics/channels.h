// Capacities of the channels that tie the tasks together. The process-wide
// ones (metrics, query samples, events) are created once and never
// recreated; the entry owns them and its exit hook closes the query-sample
// and metric channels, which ends their readers.
#ifndef QX_MAIN_CHANNELS_H_
#define QX_MAIN_CHANNELS_H_

#include <cstddef>

namespace qx::main {

inline constexpr size_t kMetricChannelCapacity = 400;
inline constexpr size_t kQuerySampleChannelCapacity = 256;
inline constexpr size_t kEventChannelCapacity = 40;
inline constexpr size_t kServerInfoCapacity = 512;
inline constexpr size_t kCompletionCapacity = 1;  // sendToAggrExited, handleSamplesExited
inline constexpr size_t kFaultChannelCapacity =
    5;  // tputObs, concObs, faultsToSend, faultsReceived
inline constexpr size_t kExplainedSamplesCapacity = 256;
inline constexpr size_t kSlowLogLineCapacity = 10000;
inline constexpr size_t kSlowLogDoneCapacity = 1;

}  // namespace qx::main

#endif  // QX_MAIN_CHANNELS_H_
