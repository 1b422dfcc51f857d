// A fault detector: judges one pair of observations at a time, the
// throughput of the server (work completed per second) and its concurrency
// (work in progress), and reports a fault or nothing. A detector learns from
// every pair it sees and is used by one task only.
#ifndef QX_AFD_DETECTOR_DETECTOR_H_
#define QX_AFD_DETECTOR_DETECTOR_H_

#include <optional>

#include "afd/fault.h"

namespace qx::afd::detector {

class Detector {
 public:
  virtual ~Detector() = default;
  virtual std::optional<Fault> Update(double throughput, double concurrency) = 0;
};

}  // namespace qx::afd::detector

#endif  // QX_AFD_DETECTOR_DETECTOR_H_
