// The three send loops: each reads samples from a channel until it closes
// and writes them to the aggregator at `address` through its own client.
//
//   SendToAggregator       text lines, datagram transports only
//   SendGobsToAggregator   binary records: on a datagram transport in
//                          508-byte datagrams paced within the second, on
//                          a stream transport in 7735-byte frames at once
//
// Every loop adds to each sample that has points (when `agent_name` is not
// empty) the count point "agents.<scrubbed agent name>.metrics_sent.count",
// type c, valued at the sample's point count before it was added, so the
// aggregator learns how many points the agent sends.
//
// When a loop ends, for any reason, a panic included, it closes its client
// and then puts 1 on `done` (unless `done` is nil). A client that cannot be
// made is fatal through `logger` (exit status 1), or a panic "unable to
// create client" without one. The text loop panics with "plain over unix
// socket not yet supported" when given a stream transport. `logger` may be
// null: the loop's messages are then dropped.
#ifndef QX_CORE_AGGREGATOR_SEND_LOOPS_H_
#define QX_CORE_AGGREGATOR_SEND_LOOPS_H_

#include <string>
#include <string_view>

#include "core/aggregator/loop_logger.h"
#include "core/telemetry/telemetry.h"
#include "rt/chan.h"

namespace qx::aggregator {

void SendToAggregator(const rt::Chan<telemetry::Sample>& samples, const rt::Chan<int>& done,
                      std::string_view address, std::string_view agent_name, Logger* logger);

void SendGobsToAggregator(const rt::Chan<telemetry::Sample>& samples, const rt::Chan<int>& done,
                          std::string_view address, std::string_view agent_name, Logger* logger);

// "agents.%s.metrics_sent.count" of the scrubbed agent name.
std::string SelfCountName(std::string_view agent_name);

}  // namespace qx::aggregator

#endif  // QX_CORE_AGGREGATOR_SEND_LOOPS_H_
