/*
 * Walks the candidate addresses in order, tries each through a short-lived client, and hands the
 * first that answers to the send loop for the chosen protocol. One clock, started before the first
 * address, limits the retries of them all. The walk ends by returning when a loop ends, or with a
 * fatal log line after the last address.
 */
#include "core/aggregator/sender.h"

#include "checkin/checkin.h"
#include "core/aggregator/client.h"
#include "core/aggregator/loop_logger.h"
#include "core/aggregator/send_loops.h"
#include "log/log.h"
#include "rt/task.h"

namespace qx::aggregator {

const rt::Error kErrPlainOverUnix = rt::Error::New("plain over unix socket not yet supported");

namespace {

// Makes a client for `address` and writes an empty buffer through it; the
// probe client is closed either way (the loop makes its own).
rt::Error Probe(std::string_view address, bool bin_proto) {
  auto c = NewClient("auto", address);
  if (!c.ok()) return c.error();
  Client& client = **c;
  rt::Error err;
  // Tested before the write, so in text mode no connection is made to a stream socket.
  if (!bin_proto && !client.IsPacketOriented()) {
    err = kErrPlainOverUnix;
  } else {
    err = client.Write(std::string_view()).err;
  }
  client.Close();
  return err;
}

}  // namespace

void SendToAggregator(std::span<const std::string> uris, bool bin_proto,
                      std::string_view agent_name, const rt::Chan<telemetry::Sample>& metrics,
                      const rt::Chan<int>& done) {
  checkin::ExitGuard exit_guard(checkin::Start(kCheckinName));
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& uri : uris) {
    rt::Error err;
    for (;;) {
      err = Probe(uri, bin_proto);
      if (!err) {
        log::Printf("Using aggregator URI %s", uri);
        SinkLogger sink_logger;
        if (bin_proto) {
          SendGobsToAggregator(metrics, done, uri, agent_name, &sink_logger);
        } else {
          SendToAggregator(metrics, done, uri, agent_name, &sink_logger);
        }
        return;
      }
      // Retrying cannot help these.
      if (err.Is(kErrSocketTypeNotSupported) || err.Is(kErrPlainOverUnix)) break;
      // Checked between attempts, not during the sleep: a failure at 3.9 s still sleeps and probes
      // again at about 4.2 s.
      if (std::chrono::steady_clock::now() - start >= kProbeBudget) break;
      rt::Sleep(kProbeRetryDelay);
    }
    log::Printf("Ignoring aggregator URI %s: %v", uri, err);
  }
  log::Fatalln("No valid aggregator URIs");
}

}  // namespace qx::aggregator
