// The stall detector: reports a fault when throughput falls below what its
// forecasting models expected while concurrency rises above what they
// expected (work piles up while nothing gets done), the concurrency level is
// high enough to matter, and the combined distance from the models' levels
// reaches a threshold. Each of the two series has its own optimizer over a
// grid of models built from the configuration.
#ifndef QX_AFD_DETECTOR_STALL_STALL_H_
#define QX_AFD_DETECTOR_STALL_STALL_H_

#include <optional>

#include "afd/detector/detector.h"
#include "afd/model/optimizer/optimizer.h"

namespace qx::afd::stall {

struct Config {
  double ErrorDecay = 0;
  double LevelFactorMin = 0;
  double LevelFactorMax = 0;
  double LevelFactorInc = 0;
  double MultFactorMin = 0;
  double MultFactorMax = 0;
  double MultFactorInc = 0;
  double TrendFactor = 0;
  double MinCoverage = 0;
  double MinSeverityThreshold = 0;
};

// For server transaction rates and session counts.
extern const Config kDefaultConfig;
// Slower models and wider intervals, for disk-like series.
extern const Config kDiskConfig;

class Detector final : public detector::Detector {
 public:
  // The configuration is copied.
  explicit Detector(const Config& config = kDefaultConfig);

  std::optional<Fault> Update(double throughput, double concurrency) override;

  const optimizer::Optimizer& Throughput() const { return tput_; }
  const optimizer::Optimizer& Concurrency() const { return conc_; }

 private:
  std::optional<Fault> Judge(double t, double c) const;

  Config config_;
  optimizer::Optimizer tput_;
  optimizer::Optimizer conc_;
};

}  // namespace qx::afd::stall

#endif  // QX_AFD_DETECTOR_STALL_STALL_H_
