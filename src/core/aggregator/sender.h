// The aggregator sender: the only reader of the agent's metric channel.
//
// SendToAggregator(uris, bin_proto, ...) picks the first address of `uris`
// that accepts a probe (an empty write: for UDP an empty datagram, for a
// Unix-domain socket a connection), then runs the binary or the text send
// loop (send_loops.h) on it until `metrics` is closed; the loop gives the
// token back on `done`. Retries of failed addresses share one budget of 4
// seconds, 300 ms apart; once it is spent every remaining address gets one
// attempt. With no address accepted it is fatal: "No valid aggregator
// URIs" (exit status 1). The text loop cannot write to a stream socket, so
// in text mode a Unix-domain address is passed over at once.
//
// The check-in "aggregator.SendToAggregator" is started on entry and its
// exit recorded on return; a panic that unwinds the function records an
// error first (the panic-tolerant runner then runs it again).
#ifndef QX_CORE_AGGREGATOR_SENDER_H_
#define QX_CORE_AGGREGATOR_SENDER_H_

#include <span>
#include <string>
#include <string_view>

#include "core/telemetry/telemetry.h"
#include "rt/chan.h"
#include "rt/duration.h"
#include "rt/error.h"

namespace qx::aggregator {

inline constexpr std::string_view kCheckinName = "aggregator.SendToAggregator";
inline constexpr rt::Duration kProbeBudget = std::chrono::seconds(4);
inline constexpr rt::Duration kProbeRetryDelay = std::chrono::milliseconds(300);

// The reason a Unix-domain address is passed over in text mode.
extern const rt::Error kErrPlainOverUnix;

void SendToAggregator(std::span<const std::string> uris, bool bin_proto,
                      std::string_view agent_name, const rt::Chan<telemetry::Sample>& metrics,
                      const rt::Chan<int>& done);

}  // namespace qx::aggregator

#endif  // QX_CORE_AGGREGATOR_SENDER_H_
