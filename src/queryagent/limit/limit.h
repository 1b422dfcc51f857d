// Caps important samples per minute: each minute allows `max` ordinary and
// `max` audited important samples, and an ordinary important sample once
// per query. What goes over loses SAMPLE and gets RATELIMITED; an exhausted
// allowance writes the debug line "rate limiting sample for <id>/<action>".
// Events that are not both SAMPLE and IMPORTANT pass untouched.
#ifndef QX_QUERYAGENT_LIMIT_LIMIT_H_
#define QX_QUERYAGENT_LIMIT_LIMIT_H_

#include <cstdint>
#include <memory>

#include "core/stats/sketch/lastseen32/lastseen32.h"
#include "queryagent/filter/filter.h"
#include "rt/error.h"

namespace qx::limit {

class LimitFilter final : public filter::Filter {
 public:
  LimitFilter(uint32_t max, lastseen32::Sketch sampled);
  filter::Result Check(ts::TimePoint t, const filter::Event& e, filter::Result r) override;

 private:
  lastseen32::Sketch sampled_;  // minute of each query's last important sample
  uint32_t last_ = 0;           // the minute the counters belong to
  uint32_t remaining_;
  uint32_t audited_remaining_;
  uint32_t max_;
};

// The filter for `max` important samples a minute; 0 or less gives a
// DummyFilter, more than a sketch holds "NewSketch unsupported size".
rt::Result<std::unique_ptr<filter::Filter>> New(int64_t max);

}  // namespace qx::limit

#endif  // QX_QUERYAGENT_LIMIT_LIMIT_H_
