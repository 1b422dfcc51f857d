// One throughput or concurrency observation for the server stall detector:
// a value and the second it belongs to. Offered without waiting on the
// observation channels (capacity 5); a full channel drops it.
#ifndef QX_MAIN_FAULT_OBSERVATION_H_
#define QX_MAIN_FAULT_OBSERVATION_H_

#include "core/ts/ts.h"

namespace qx::main {

struct faultObservation {
  double value = 0;
  ts::Ts timestamp;
};

}  // namespace qx::main

#endif  // QX_MAIN_FAULT_OBSERVATION_H_
