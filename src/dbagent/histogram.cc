/*
 * Builds the latency bands with their full metric names, sorts each duration into one of them, and
 * copies the counts into a sample. All of it works on one list of bands whose upper bounds must
 * rise, because Inc stops at the first that fits. AddSpecimen leaves the counts alone, so Reset
 * has to follow it for a new interval to start at zero.
 */
#include "dbagent/histogram.h"

#include <algorithm>
#include <limits>

namespace qx::dbagent {

namespace {

std::string Pad(const std::string& s, size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), '0') + s;
}

}  // namespace

histogram newHistogram(size_t min_width, const std::string& min_unit, const std::string& max_unit,
                       std::vector<band> bands) {
  size_t width = min_width;
  for (const band& b : bands) width = std::max(width, b.unitStr.size());
  // Added after the width is found, so max_unit never widens the padding.
  bands.push_back({0, std::numeric_limits<double>::infinity(), max_unit, ""});
  std::string low = Pad(min_unit, width);
  for (size_t i = 0; i < bands.size(); ++i) {
    std::string high = i + 1 == bands.size() ? max_unit : Pad(bands[i].unitStr, width);
    bands[i].name = "host.totals.queries.latency.band_" + low + "_" + high + ".count";
    low = high;
  }
  histogram h;
  h.bands_ = std::move(bands);
  return h;
}

histogram newLatencyHistogram() {
  return newHistogram(9, "0us", "inf",
                      {
                          {0, 0.0001, "100us", ""},
                          {0, 0.0005, "500us", ""},
                          {0, 0.001, "1000us", ""},
                          {0, 0.005, "5000us", ""},
                          {0, 0.01, "10000us", ""},
                          {0, 0.02, "20000us", ""},
                          {0, 0.04, "40000us", ""},
                          {0, 0.08, "80000us", ""},
                          {0, 0.16, "160000us", ""},
                          {0, 0.32, "320000us", ""},
                          {0, 0.64, "640000us", ""},
                          {0, 1.0, "1000000us", ""},
                      });
}

void histogram::Inc(double seconds) {
  if (seconds <= 0.000001) return;
  for (band& b : bands_) {
    // Bounds are inclusive: 0.000731 passes 0.0001 and 0.0005 and counts under 0.001. The infinite
    // last band takes whatever the others refuse, except NaN, which fails every comparison.
    if (seconds <= b.max) {
      ++b.count;
      return;
    }
  }
}

void histogram::AddSpecimen(telemetry::Sample& s) const {
  for (const band& b : bands_) s.Add(b.name, static_cast<double>(b.count), telemetry::kCount);
}

void histogram::Reset() {
  for (band& b : bands_) b.count = 0;
}

}  // namespace qx::dbagent
