// The text send loop: one datagram of whole lines per sample, split when
// the lines reach a datagram's size.
#include "core/aggregator/encode.h"
#include "core/aggregator/loop_scope.h"
#include "core/aggregator/send_loops.h"
#include "rt/fmt.h"
#include "rt/panic.h"

namespace qx::aggregator {

void SendToAggregator(const rt::Chan<telemetry::Sample>& samples, const rt::Chan<int>& done,
                      std::string_view address, std::string_view agent_name, Logger* logger) {
  DoneSignal signal(done);
  LoopClient client(address, logger);
  if (!client->IsPacketOriented()) rt::RaisePanic("plain over unix socket not yet supported");
  const std::string self_count = LoopSelfCountName(agent_name);
  ReportLimiter limiter;
  std::string buf;
  buf.reserve(kTextBufferSize);
  while (std::optional<telemetry::Sample> s = samples.Recv()) {
    if (s->GetNumMetrics() == 0) continue;
    AddSelfCount(*s, self_count);
    buf.clear();
    for (const telemetry::Observation& o : s->GetObservations()) {
      EncodeObservation(o, &buf);
      if (buf.size() >= kMaxDatagramSize) {
        // The aggregator reads a datagram's last line without a line feed.
        client->Write(buf);
        buf.clear();
      } else {
        buf.push_back('\n');
      }
    }
    if (buf.empty()) continue;
    WriteResult r = client->Write(buf);
    if (r.err && logger != nullptr && limiter.Allow()) {
      logger->Print(rt::Sprintf("error sending message to aggregator: %s", r.err));
    }
  }
}

}  // namespace qx::aggregator
