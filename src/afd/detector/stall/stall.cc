#include "afd/detector/stall/stall.h"

#include <cmath>
#include <memory>
#include <vector>

#include "afd/model/ewma/ewma.h"
#include "rt/fmt.h"

namespace qx::afd::stall {

const Config kDefaultConfig{
    .ErrorDecay = 0.03686635944700463,
    .LevelFactorMin = 0.01,
    .LevelFactorMax = 0.03,
    .LevelFactorInc = 1.25,
    .MultFactorMin = 2.1,
    .MultFactorMax = 6.0,
    .MultFactorInc = 1.25,
    .TrendFactor = 0,
    .MinCoverage = 0.8,
    .MinSeverityThreshold = 6.0,
};

const Config kDiskConfig{
    .ErrorDecay = 0.03686635944700463,
    .LevelFactorMin = 0.0002,
    .LevelFactorMax = 0.001,
    .LevelFactorInc = 1.25,
    .MultFactorMin = 3.0,
    .MultFactorMax = 8.0,
    .MultFactorInc = 1.25,
    .TrendFactor = 0.00089,
    .MinCoverage = 0.85,
    .MinSeverityThreshold = 6.0,
};

namespace {

// Level factor first, multiplier second: the order decides the optimizer's
// ties. The factors grow by repeated multiplication; both bounds exclusive.
optimizer::Optimizer NewOptimizer(const Config& c) {
  std::vector<std::unique_ptr<model::Model>> models;
  for (double a = c.LevelFactorMin; a < c.LevelFactorMax; a = a * c.LevelFactorInc) {
    for (double m = c.MultFactorMin; m < c.MultFactorMax; m = m * c.MultFactorInc) {
      models.push_back(std::make_unique<ewma::Model>(a, c.TrendFactor, c.ErrorDecay, m));
    }
  }
  return optimizer::Optimizer(c.MinCoverage, std::move(models));
}

}  // namespace

Detector::Detector(const Config& config)
    : config_(config), tput_(NewOptimizer(config)), conc_(NewOptimizer(config)) {}

std::optional<Fault> Detector::Update(double throughput, double concurrency) {
  // The decision uses the forecasts made before this pair; the pair is
  // learnt whatever the outcome.
  std::optional<Fault> fault = Judge(throughput, concurrency);
  tput_.Update(throughput);
  conc_.Update(concurrency);
  return fault;
}

std::optional<Fault> Detector::Judge(double t, double c) const {
  auto tm = tput_.Select();
  if (!tm.ok()) return std::nullopt;
  auto cm = conc_.Select();
  if (!cm.ok()) return std::nullopt;
  interval::Interval ti = (*tm)->PredictionInterval();
  interval::Interval ci = (*cm)->PredictionInterval();
  if (!ti.Below(t)) return std::nullopt;
  if (!ci.Above(c)) return std::nullopt;
  if ((*cm)->Mean() < 4 * config_.MultFactorMin) return std::nullopt;
  // Distances from the levels in units of the error deviations; a constant
  // series has no deviation and gives an infinite severity.
  double severity = std::fabs(t - (*tm)->Mean()) / std::sqrt((*tm)->SquareError()) +
                    std::fabs(c - (*cm)->Mean()) / std::sqrt((*cm)->SquareError());
  if (severity < config_.MinSeverityThreshold) return std::nullopt;
  return Fault{
      .Detector = "stall",
      .Duration = 0,
      .Severity = severity,
      .Diagnostics = rt::Sprintf("{t: %f %v, c: %f %v} ms{t: [%v], c: [%v]", t, ti.String(), c,
                                 ci.String(), (*tm)->String(), (*cm)->String()),
  };
}

}  // namespace qx::afd::stall
