/*
 * Decides by chance whether to sample a query, with odds that grow with the time since the sketch
 * last recorded it. A pick must then also fit into a per-second allowance shared by all queries.
 */
#include "queryagent/probability/probability.h"

#include <utility>

namespace qx::probability {

ProbabilityFilter::ProbabilityFilter(double sample_interval, lastseen32::Sketch sketch,
                                     Uniform uniform)
    : sample_interval_(sample_interval), sketch_(std::move(sketch)), uniform_(std::move(uniform)) {
  // The generator is seeded only when no Uniform was given, since Draw() would not use it
  // otherwise.
  if (!uniform_) {
    std::random_device seed;
    rng_.seed((uint64_t{seed()} << 32) | seed());
  }
}

double ProbabilityFilter::Draw() {
  if (uniform_) return uniform_();
  // Keeps the top 53 bits, as many as a double holds exactly, so the largest draw is 1 - 2^-53 and
  // never 1.
  return static_cast<double>(rng_() >> 11) * 0x1p-53;
}

filter::Result ProbabilityFilter::Check(ts::TimePoint t, const filter::Event& e, filter::Result r) {
  const uint32_t now = ts::FromTime(t);
  const uint64_t id = e.QueryID();
  const uint32_t last = sketch_.Lookup(id);
  if (now == last) return r;
  // A query never seen (last 0) has a huge elapsed time and is always picked.
  const double elapsed = static_cast<double>(now - last);
  // Returns without an update, so the wait goes on: with interval 10, a query recorded at 1000 and
  // checked at 1005 is still due at 1010.
  if (r.Unimportant() && sample_interval_ > elapsed) return r;
  // The right side lies in (0, 1], so a full interval always picks. With interval 10 and a draw of
  // 0.5, 5 seconds are enough and 4 are not.
  if (elapsed / sample_interval_ >= 1 - Draw()) {
    // The first pick in a new second refills the allowance.
    if (rate_limit_time_ != now) {
      rate_limit_time_ = now;
      rate_limit_remaining_ = 5;
    }
    if (rate_limit_remaining_ > 0) {
      --rate_limit_remaining_;
      r = r | filter::kSample;
    }
  }
  // Considered, picked or not: the interval runs from now.
  sketch_.Update(id, now);
  return r;
}

rt::Result<std::unique_ptr<filter::Filter>> New(double interval, int64_t slots, Uniform uniform) {
  if (!(interval >= 1.0) || slots <= 0) {
    return std::unique_ptr<filter::Filter>(std::make_unique<filter::DummyFilter>());
  }
  auto sketch = lastseen32::NewSketch(slots);
  if (!sketch.ok()) return sketch.error();
  return std::unique_ptr<filter::Filter>(
      std::make_unique<ProbabilityFilter>(interval, std::move(sketch).value(), std::move(uniform)));
}

}  // namespace qx::probability
