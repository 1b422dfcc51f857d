// The pile-up detector: reports a fault on every observation from the 60th
// in a row on whose concurrency is at least 100, with severity
// concurrency / 10. Throughput is not used.
#ifndef QX_AFD_DETECTOR_PILE_UP_PILE_UP_H_
#define QX_AFD_DETECTOR_PILE_UP_PILE_UP_H_

#include <optional>

#include "afd/detector/detector.h"

namespace qx::afd::pile_up {

class Detector final : public detector::Detector {
 public:
  std::optional<Fault> Update(double throughput, double concurrency) override;

 private:
  int time_over_threshold_ = 0;
};

}  // namespace qx::afd::pile_up

#endif  // QX_AFD_DETECTOR_PILE_UP_PILE_UP_H_
