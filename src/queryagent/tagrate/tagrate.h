// Notices an application that fills a comment tag with unique values (a
// request id, a time stamp): it counts, per second, the tag pairs not seen
// within the time threshold and reports a sustained rate of them at or above
// the rate given (ratedetector). Pairs are remembered by a 64-bit key, the
// CRC-64/XZ of "name=value", in a lastseen32p sketch, never stored.
//
// Not safe for concurrent use; each detector belongs to one task.
#ifndef QX_QUERYAGENT_TAGRATE_TAGRATE_H_
#define QX_QUERYAGENT_TAGRATE_TAGRATE_H_

#include <cstdint>
#include <string_view>

#include "core/stats/sketch/lastseen32p/lastseen32p.h"
#include "core/ts/ts.h"
#include "queryagent/ratedetector/ratedetector.h"
#include "rt/error.h"

namespace qx::tagrate {

class Detector {
 public:
  // Records one occurrence of the pair at t; it counts as new unless the
  // sketch is sure it saw the pair less than the time threshold ago.
  void AddTag(std::string_view name, std::string_view value, ts::Ts t);

  bool Primed() const { return rate_.Primed(); }
  bool HighRate() const { return rate_.HighRate(); }
  // New pairs per second in the last completed bucket.
  double RealRate() const { return rate_.PreviousAvgRate(); }

 private:
  friend rt::Result<Detector> NewDetector(int64_t slots, ts::Ts time_threshold, double rate,
                                          ratedetector::Clock clock);
  Detector(lastseen32p::Sketch sketch, ratedetector::Detector rate, ts::Ts time_threshold);

  lastseen32p::Sketch sketch_;
  ratedetector::Detector rate_;
  ts::Ts time_threshold_;
};

// A detector whose sketch holds the larger of `slots` and 2 × rate × time
// threshold pairs. The product is only a sizing hint: NaN or negative
// counts as 0 and it is capped at the largest sketch. Slots beyond that
// give "NewSketch unsupported size". `clock` is the rate detector's.
rt::Result<Detector> NewDetector(int64_t slots, ts::Ts time_threshold, double rate,
                                 ratedetector::Clock clock = nullptr);

// CRC-64/XZ (ECMA-182 polynomial, reflected, all-ones start and final XOR).
uint64_t Crc64(std::string_view bytes);
// The key of a tag pair: Crc64 of name, "=" and value.
uint64_t TagKey(std::string_view name, std::string_view value);

}  // namespace qx::tagrate

#endif  // QX_QUERYAGENT_TAGRATE_TAGRATE_H_
