// Sends one sample as binary datagrams (or stream frames) of at most a
// given size, reusing one encoding buffer. Part of the binary loops.
//
// A failed or short write is reported (at most once a minute, shared with
// the encoding message), the client is Reset so that a stream transport
// connects again, and the next datagram is still tried. A point that cannot
// be encoded at all (its name too long for the format or the size limit)
// is skipped and counted; the rest of its sample is still sent.
#ifndef QX_CORE_AGGREGATOR_BINARY_SENDER_H_
#define QX_CORE_AGGREGATOR_BINARY_SENDER_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/aggregator/client.h"
#include "core/aggregator/loop_logger.h"
#include "core/telemetry/telemetry.h"

namespace qx::aggregator {

class BinarySampleSender {
 public:
  BinarySampleSender(Client& client, size_t max_size, Logger* logger);

  void Send(const telemetry::Sample& s);

  // Points skipped because they could not be encoded.
  uint64_t skipped() const { return skipped_; }

 private:
  void Report(std::string_view msg);

  Client& client_;
  size_t max_size_;
  Logger* logger_;
  std::string buf_;
  ReportLimiter limiter_;
  uint64_t skipped_ = 0;
};

}  // namespace qx::aggregator

#endif  // QX_CORE_AGGREGATOR_BINARY_SENDER_H_
