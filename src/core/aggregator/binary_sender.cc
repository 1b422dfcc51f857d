/*
 * Cuts a sample's observations into encoded buffers within the size limit and writes each to the
 * client, moving a span forward until it is empty.
 */
#include "core/aggregator/binary_sender.h"

#include <span>
#include <vector>

#include "core/aggregator/encode.h"
#include "rt/fmt.h"

namespace qx::aggregator {

BinarySampleSender::BinarySampleSender(Client& client, size_t max_size, Logger* logger)
    : client_(client), max_size_(max_size), logger_(logger) {
  buf_.reserve(max_size);
}

void BinarySampleSender::Report(std::string_view msg) {
  // The logger is tested first, so without one the limiter is not asked.
  if (logger_ != nullptr && limiter_.Allow()) logger_->Print(msg);
}

void BinarySampleSender::Send(const telemetry::Sample& s) {
  const std::vector<telemetry::Observation> obs = s.GetObservations();
  std::span<const telemetry::Observation> rest(obs);
  while (!rest.empty()) {
    size_t n = EncodeObservationsBinbuf(rest, max_size_, &buf_);
    // Zero concerns only the first remaining point. Stepping over it is what lets the loop end.
    if (n == 0) {
      Report("encodeObservationsBinbuf returned 0");
      ++skipped_;
      rest = rest.subspan(1);
      continue;
    }
    WriteResult r = client_.Write(buf_);
    if (r.err || r.n < buf_.size()) {
      Report(rt::Sprintf("error sending gob (%d obs %d bytes) to aggregator: sent %d bytes- %v", n,
                         buf_.size(), r.n, r.err));
      client_.Reset();
    }
    // Points of a failed write are passed over too, not sent again.
    rest = rest.subspan(n);
  }
}

}  // namespace qx::aggregator
