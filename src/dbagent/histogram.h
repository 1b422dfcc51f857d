// The latency histogram of all counted queries: thirteen bands from 100 µs
// to infinity, sent at every flush as
// "host.totals.queries.latency.band_<low>_<high>.count", zeros included.
#ifndef QX_DBAGENT_HISTOGRAM_H_
#define QX_DBAGENT_HISTOGRAM_H_

#include <cstdint>
#include <string>
#include <vector>

#include "core/telemetry/sample.h"

namespace qx::dbagent {

struct band {
  uint64_t count = 0;
  double max = 0;  // seconds
  std::string unitStr;
  std::string name;  // the band's full metric name
};

class histogram {
 public:
  // Durations of at most 1 µs are not counted; others go to the first band
  // whose upper bound holds them.
  void Inc(double seconds);
  void AddSpecimen(telemetry::Sample& s) const;
  void Reset();

  const std::vector<band>& bands() const { return bands_; }

 private:
  friend histogram newHistogram(size_t min_width, const std::string& min_unit,
                                const std::string& max_unit, std::vector<band> bands);
  std::vector<band> bands_;
};

// The given bands, then {+inf, max_unit}. Each bound is its unit text
// left-padded with '0' to the larger of min_width and the longest unit
// text; the last band's upper bound is max_unit unpadded.
histogram newHistogram(size_t min_width, const std::string& min_unit, const std::string& max_unit,
                       std::vector<band> bands);

// The agent's histogram: 100us, 500us, 1000us ... 1000000us, inf.
histogram newLatencyHistogram();

}  // namespace qx::dbagent

#endif  // QX_DBAGENT_HISTOGRAM_H_
