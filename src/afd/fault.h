// What a fault detector reports about one observation pair.
#ifndef QX_AFD_FAULT_H_
#define QX_AFD_FAULT_H_

#include <string>

namespace qx::afd {

struct Fault {
  std::string Detector;  // "stall" or "pile-up"
  int Duration = 0;      // left 0 by the detectors; the fault registry sets it
  double Severity = 0;   // how strong the fault is; may be +Inf or NaN
  std::string Diagnostics;
};

}  // namespace qx::afd

#endif  // QX_AFD_FAULT_H_
