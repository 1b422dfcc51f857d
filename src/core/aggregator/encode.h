// The two encodings of metric points that the aggregator reads.
//
// Binary (datagrams, and frames on a stream transport). Every integer and
// the value are big-endian. A datagram holds points of one sample only:
//
//   header   0  2  total length in bytes, header included
//            2  2  number of point records
//            4  8  host id of the first record's observation
//           12  4  timestamp of the first record's observation (Unix seconds)
//   record   0  8  value, the 64 bits of an IEEE 754 double
//            8  1  type letter: g gauge, c count, d cumulative, t timer
//            9  1  name length L
//           10  L  the name, no terminator
//
// The length field is one byte, so a name longer than 255 bytes cannot be
// carried: such a point is never encoded (a record whose length byte
// disagreed with its name would corrupt every record after it).
//
// Text: one line per point, fields separated by one blank: the host id
// (only when greater than 0), the name, the value in its shortest plain
// decimal form (for a timer the value / 1000 followed by "us"), and the
// type letter. Lines of one datagram are separated by a line feed.
#ifndef QX_CORE_AGGREGATOR_ENCODE_H_
#define QX_CORE_AGGREGATOR_ENCODE_H_

#include <cstddef>
#include <span>
#include <string>

#include "core/telemetry/telemetry.h"

namespace qx::aggregator {

inline constexpr size_t kBinHeaderSize = 16;
inline constexpr size_t kBinRecordOverhead = 10;  // a record is this plus its name
inline constexpr size_t kMaxNameLength = 255;
inline constexpr size_t kMaxDatagramSize = 508;  // fits any path's minimum datagram size
inline constexpr size_t kMaxFrameSize = 7735;    // one frame on a stream transport
inline constexpr size_t kTextBufferSize = 1016;  // room for a datagram and one more line

// Encodes the longest prefix of `obs` that fits into `max_size` bytes into
// `*buf` (replacing its contents) and returns its length in points. The
// prefix ends before the first point whose name is too long for the
// format. 0 means the first point cannot be encoded at all; `*buf` is then
// empty.
size_t EncodeObservationsBinbuf(std::span<const telemetry::Observation> obs, size_t max_size,
                                std::string* buf);

// Appends the text line of `o`, without a line feed. A type letter other
// than g, c, d and t is a programming error: it panics with "unimplemented
// type" followed by the letter.
void EncodeObservation(const telemetry::Observation& o, std::string* buf);

// Appends `v` in the shortest decimal form that reads back to the same
// double, in plain notation (1e21 as 22 digits, 1e-7 as 0.0000001).
void AppendPlainFloat(double v, std::string* buf);

}  // namespace qx::aggregator

#endif  // QX_CORE_AGGREGATOR_ENCODE_H_
