// The agent's end of the local link to the query-capture agent (the
// sniffer): the reader of the query samples it sends, and the opening of
// the link.
//
// The link runs each connection's functions in tasks of their own; the
// sample reader is one of them and is the only writer of link samples to
// the sample channel. It never waits on that channel: when the channel is
// full the sample is dropped and counted, so a slow sender costs samples,
// not link throughput.
#ifndef QX_METRICAGENT_SAMPLELINK_H_
#define QX_METRICAGENT_SAMPLELINK_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/link.h"
#include "metricagent/samplelink_chan.h"

namespace qx::metricagent {

inline constexpr char kCollectQuerySamples[] = "collectQuerySamples";
inline constexpr char kConnectToSniffer[] = "connectToSniffer";

// Reads the connection's sample records into `out` until the stream ends
// or breaks; every sample is dropped when `disable_sampling` is on.
void handleSampleConn(const std::shared_ptr<common::Conn>& conn, const QuerySampleChan& out,
                      bool disable_sampling);

// One run per connection under the check-in "collectQuerySamples":
// "Started", then "OK" or "Error" per sample, then "Exited". Reads
// disable-sampling from the process-wide options.
void CollectQuerySamples(const std::shared_ptr<common::Conn>& conn, const QuerySampleChan& out);

// The link function that runs CollectQuerySamples on each connection and
// then has the link wait for the next peer.
common::CommFunc QuerySampleReaderFunc(QuerySampleChan out);

// <run_dir>/<agent>_<host id>/ipc
std::string SnifferSocketPath(std::string_view run_dir, std::string_view agent_name,
                              uint64_t host_id);

// Opens the link at SnifferSocketPath(run-dir, agent_name, host-id): this
// agent listens, the query-capture agent connects, and `funcs` run on each
// connection. The link runs under the panic-tolerant runner with the
// check-in "connectToSniffer". Returns at once with the link's channels,
// which the caller keeps in a CtsCloser.
common::LinkChannels ConnectToSniffer(std::string_view agent_name,
                                      std::vector<common::CommFunc> funcs);

}  // namespace qx::metricagent

#endif  // QX_METRICAGENT_SAMPLELINK_H_
