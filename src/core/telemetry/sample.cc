/*
 * Fills a sample's shared point map and flattens it into observations that each carry the sample's
 * host and timestamp.
 */
#include "core/telemetry/sample.h"

namespace qx::telemetry {

Sample NewSample() {
  Sample s;
  s.Points = std::make_shared<PointMap>();
  return s;
}

void Sample::Add(std::string_view name, double value, char type) {
  if (!Points) Points = std::make_shared<PointMap>();
  std::string key(name);
  Specimen& sp = (*Points)[key];
  // The map lookup has already copied key, so the string can be moved into the specimen, leaving
  // both names equal.
  sp.Name = std::move(key);
  sp.Value = value;
  sp.Type = type;
}

std::vector<Observation> Sample::GetObservations() const {
  std::vector<Observation> out;
  if (!Points) return out;
  out.reserve(Points->size());
  for (const auto& [key, sp] : *Points) {
    // The specimen's own name, which writers keep equal to the key.
    out.push_back(Observation{Host, sp.Name, sp.Value, sp.Type, Timestamp});
  }
  return out;
}

}  // namespace qx::telemetry
