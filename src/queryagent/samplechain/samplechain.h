// The agent's two sample filter chains, built from the sample options:
//   1 eligible, 2 long-running (sample-min-family-time), 3 probability
//   (sample-interval, max-sample-slots), 4 query error, 5 limit
//   (sample-rate-limit), 6 drop-unsampled, and for the activity sampling
//   7 the process's pattern filter (the slow-log chain has none).
// Filters whose option turns them off fall out of the chain.
#ifndef QX_QUERYAGENT_SAMPLECHAIN_SAMPLECHAIN_H_
#define QX_QUERYAGENT_SAMPLECHAIN_SAMPLECHAIN_H_

#include <cstdint>

#include "dbagent/options.h"
#include "queryagent/filter/filter.h"
#include "queryagent/pattern/pattern.h"
#include "queryagent/probability/probability.h"
#include "rt/error.h"

namespace qx::samplechain {

// The options the chains read, with the options' defaults.
struct Settings {
  double sample_min_family_time = 1;
  double sample_interval = 360;
  int64_t max_sample_slots = 7500;
  int64_t sample_rate_limit = 120;
};

Settings FromOptions(const dbagent::Options& o);

// Positions 1 to 6, then a copy of `pattern` when it is given (it shares the
// compiled expressions). Fails only with "NewSketch unsupported size".
// `uniform`, when set, replaces the probability filter's generator.
rt::Result<filter::FilterChain> New(const Settings& s, const pattern::PatternFilter* pattern,
                                    probability::Uniform uniform = nullptr);

}  // namespace qx::samplechain

#endif  // QX_QUERYAGENT_SAMPLECHAIN_SAMPLECHAIN_H_
