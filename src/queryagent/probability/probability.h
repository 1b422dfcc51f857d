// Samples each query about once per sample interval: a query is picked with
// probability min(1, seconds since it was last considered / interval), and
// a query is considered at most once per second. The last second of every
// query lives in a lastseen32 sketch. At most five events per second get
// SAMPLE from this filter, over all queries.
//
// Each filter draws from its own generator, seeded from the system's random
// source; tests replace it with a Uniform of their own.
#ifndef QX_QUERYAGENT_PROBABILITY_PROBABILITY_H_
#define QX_QUERYAGENT_PROBABILITY_PROBABILITY_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <random>

#include "core/stats/sketch/lastseen32/lastseen32.h"
#include "queryagent/filter/filter.h"
#include "rt/error.h"

namespace qx::probability {

// A source of uniform numbers in [0, 1).
using Uniform = std::function<double()>;

class ProbabilityFilter final : public filter::Filter {
 public:
  ProbabilityFilter(double sample_interval, lastseen32::Sketch sketch, Uniform uniform);
  filter::Result Check(ts::TimePoint t, const filter::Event& e, filter::Result r) override;

 private:
  double Draw();

  double sample_interval_;
  lastseen32::Sketch sketch_;
  uint32_t rate_limit_time_ = 0;
  uint32_t rate_limit_remaining_ = 0;
  Uniform uniform_;
  std::mt19937_64 rng_;
};

// The filter for `interval` seconds over `slots` queries. An interval below
// 1 (or NaN) or slots of 0 or less give a DummyFilter; more slots than a
// sketch holds give "NewSketch unsupported size". `uniform`, when set,
// replaces the filter's generator.
rt::Result<std::unique_ptr<filter::Filter>> New(double interval, int64_t slots,
                                                Uniform uniform = nullptr);

}  // namespace qx::probability

#endif  // QX_QUERYAGENT_PROBABILITY_PROBABILITY_H_
