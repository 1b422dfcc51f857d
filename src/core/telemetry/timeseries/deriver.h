// Per-second rates of a cumulative counter sampled once per cycle.
//
// Feed gives (v - previous value) / (t - previous second) when a previous
// value exists, t is later and v did not fall; 0 otherwise (the first
// value, a reset of the counter, a second that is not later). Every Feed
// remembers v and t. Advance moves the remembered second without a value,
// so growth over a gap is divided by the time since the last Advance only.
// A plain value: not safe for concurrent use.
#ifndef QX_CORE_TELEMETRY_TIMESERIES_DERIVER_H_
#define QX_CORE_TELEMETRY_TIMESERIES_DERIVER_H_

#include "core/ts/ts.h"

namespace qx::timeseries {

struct DeriverPrivate {
  double PrevVal = 0;
  ts::Ts PrevTs = 0;  // 0: never fed
};

class Deriver {
 public:
  double Feed(double v, ts::Ts t) {
    double rate = 0;
    if (p_.PrevTs != 0 && t > p_.PrevTs && v >= p_.PrevVal) {
      rate = (v - p_.PrevVal) / static_cast<double>(t.Sub(p_.PrevTs));
    }
    p_.PrevVal = v;
    p_.PrevTs = t;
    return rate;
  }
  void Advance(ts::Ts t) { p_.PrevTs = t; }

 private:
  DeriverPrivate p_;
};

}  // namespace qx::timeseries

#endif  // QX_CORE_TELEMETRY_TIMESERIES_DERIVER_H_
