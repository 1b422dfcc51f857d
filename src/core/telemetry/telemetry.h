// Metric samples and metric-name helpers; see sample.h and scrub.h.
#ifndef QX_CORE_TELEMETRY_TELEMETRY_H_
#define QX_CORE_TELEMETRY_TELEMETRY_H_

#include "core/telemetry/sample.h"
#include "core/telemetry/scrub.h"

#endif  // QX_CORE_TELEMETRY_TELEMETRY_H_
