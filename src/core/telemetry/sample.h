// Metric samples: the unit of metric output of every collector.
//
// A Sample is a host, a second and a map of points keyed by metric name. It
// is passed by value, but like the map it stands for, the point map is
// shared by all copies: adding to a copy adds to the original. A sample
// handed to the metric channel belongs to its receiver from then on; the
// producer must not touch its points again. Not safe for concurrent use.
#ifndef QX_CORE_TELEMETRY_SAMPLE_H_
#define QX_CORE_TELEMETRY_SAMPLE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/ts/ts.h"

namespace qx::telemetry {

// Type letters of a point.
inline constexpr char kGauge = 'g';    // a level at the sample's second
inline constexpr char kCount = 'c';    // a count over the last interval
inline constexpr char kCounter = 'd';  // a running total that only grows
inline constexpr char kTimer = 't';    // accepted by the encoders, produced by no collector

struct Specimen {
  std::string Name;  // full dotted metric name
  double Value = 0;
  char Type = 0;
};

// A point flattened with its sample's identity: what the encoders consume.
struct Observation {
  uint64_t Host = 0;
  std::string Name;
  double Value = 0;
  char Type = 0;
  ts::Ts Timestamp;
};

using PointMap = std::unordered_map<std::string, Specimen>;

struct Sample {
  uint64_t Host = 0;  // 0 when the sample belongs to no host
  ts::Ts Timestamp;
  std::shared_ptr<PointMap> Points;  // null for a sample built without a map

  // Stores a point under its name, replacing one of the same name. A sample
  // without a map gets one (shared by copies made from then on).
  void Add(std::string_view name, double value, char type);
  size_t GetNumMetrics() const { return Points ? Points->size() : 0; }
  // One observation per point, in the map's order (none promised).
  std::vector<Observation> GetObservations() const;
};

// Host 0, second 0 and an empty point map.
Sample NewSample();

}  // namespace qx::telemetry

#endif  // QX_CORE_TELEMETRY_SAMPLE_H_
