/*
 * Spends one of two per-minute counters on each important sample, and for ordinary ones also asks
 * a sketch in which minute the query was last let through. Both counters refill when a check
 * arrives in a different minute, so no timer is needed.
 */
#include "queryagent/limit/limit.h"

#include <chrono>
#include <utility>

#include "log/log.h"

namespace qx::limit {

LimitFilter::LimitFilter(uint32_t max, lastseen32::Sketch sampled)
    : sampled_(std::move(sampled)), remaining_(max), audited_remaining_(max), max_(max) {}

filter::Result LimitFilter::Check(ts::TimePoint t, const filter::Event& e, filter::Result r) {
  if (!r.Sample() || !r.Important()) return r;
  const bool audit = r.Audit();
  // A reference, so the refill below also reaches the counter chosen here and the decrement is
  // kept for the next event.
  uint32_t& counter = audit ? audited_remaining_ : remaining_;
  const int64_t second =
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  const auto minute = static_cast<uint32_t>(second / 60);
  const filter::Result limited = r.Without(filter::kSample) | filter::kRateLimited;
  if (minute != last_) {
    last_ = minute;
    remaining_ = max_;
    audited_remaining_ = max_;
  } else if (counter == 0) {
    log::Debugf("rate limiting sample for %016x/%s", e.QueryID(), e.Action());
    return limited;
  }
  if (audit) {
    --counter;
    return r;
  }
  // A repeat is turned away before the decrement and costs no allowance. Only a granted sample is
  // recorded.
  if (sampled_.Lookup(e.QueryID()) == last_) return limited;
  sampled_.Update(e.QueryID(), last_);
  --counter;
  return r;
}

rt::Result<std::unique_ptr<filter::Filter>> New(int64_t max) {
  if (max <= 0) return std::unique_ptr<filter::Filter>(std::make_unique<filter::DummyFilter>());
  auto sketch = lastseen32::NewSketch(max);
  if (!sketch.ok()) return sketch.error();
  return std::unique_ptr<filter::Filter>(
      std::make_unique<LimitFilter>(static_cast<uint32_t>(max), std::move(sketch).value()));
}

}  // namespace qx::limit
