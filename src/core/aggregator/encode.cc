/*
 * Turns observations into the aggregator's binary records or text lines. The binary encoder
 * replaces the contents of the caller's buffer, while the text functions append to it, so a caller
 * can gather several lines.
 */
#include "core/aggregator/encode.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "rt/panic.h"

namespace qx::aggregator {

namespace {

// Fills the bytes from the last to the first, taking the low byte each time: 52 in two bytes
// becomes 0x00 0x34. At most 8 bytes fit.
void PutBE(std::string* buf, uint64_t v, int bytes) {
  char out[8];
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  buf->append(out, bytes);
}

}  // namespace

size_t EncodeObservationsBinbuf(std::span<const telemetry::Observation> obs, size_t max_size,
                                std::string* buf) {
  buf->clear();
  size_t total = kBinHeaderSize;
  size_t n = 0;
  // The first pass only measures, since length and count stand in the header before the records. A
  // lone point with a 3-byte name gives 16 + 10 + 3 = 29 bytes.
  for (const telemetry::Observation& o : obs) {
    if (o.Name.size() > kMaxNameLength) break;
    size_t next = total + kBinRecordOverhead + o.Name.size();
    if (next > max_size) break;
    total = next;
    ++n;
  }
  if (n == 0) return 0;
  // Two bytes hold totals up to 65535, so max_size must not exceed that.
  PutBE(buf, total, 2);
  PutBE(buf, n, 2);
  PutBE(buf, obs[0].Host, 8);
  PutBE(buf, obs[0].Timestamp, 4);
  for (size_t i = 0; i < n; ++i) {
    const telemetry::Observation& o = obs[i];
    PutBE(buf, std::bit_cast<uint64_t>(o.Value), 8);
    buf->push_back(static_cast<char>(o.Type));
    // The measuring pass stopped at names over 255 bytes, so the size fits in one byte.
    buf->push_back(static_cast<char>(o.Name.size()));
    buf->append(o.Name);
  }
  return n;
}

void AppendPlainFloat(double v, std::string* buf) {
  // The spellings the aggregator's parser accepts for the special values.
  if (std::isnan(v)) {
    buf->append("NaN");
    return;
  }
  if (std::isinf(v)) {
    buf->append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  // Fixed notation of the shortest round-trip digits: at most 309 integer
  // digits, or "0." and 323 fraction digits plus sign for the smallest.
  char out[400];
  auto res = std::to_chars(out, out + sizeof out, v, std::chars_format::fixed);
  buf->append(out, res.ptr);
}

void EncodeObservation(const telemetry::Observation& o, std::string* buf) {
  if (o.Host > 0) {
    char out[24];
    auto res = std::to_chars(out, out + sizeof out, o.Host);
    buf->append(out, res.ptr);
    buf->push_back(' ');
  }
  buf->append(o.Name);
  buf->push_back(' ');
  switch (o.Type) {
    case 'g':
    case 'c':
    case 'd':
      AppendPlainFloat(o.Value, buf);
      break;
    case 't':
      AppendPlainFloat(o.Value / 1000, buf);
      buf->append("us");
      break;
    default:
      // Host and name have already been appended when this is raised.
      rt::RaisePanic(std::string("unimplemented type") + static_cast<char>(o.Type));
  }
  buf->push_back(' ');
  buf->push_back(static_cast<char>(o.Type));
}

}  // namespace qx::aggregator
