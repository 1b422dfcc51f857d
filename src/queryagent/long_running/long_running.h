// Long-running statements are important samples: a duration strictly above
// the threshold (seconds) adds SAMPLE and IMPORTANT; otherwise a duration of
// exactly 0 or exactly one microsecond adds UNIMPORTANT.
#ifndef QX_QUERYAGENT_LONG_RUNNING_LONG_RUNNING_H_
#define QX_QUERYAGENT_LONG_RUNNING_LONG_RUNNING_H_

#include <memory>

#include "queryagent/filter/filter.h"

namespace qx::long_running {

class LongRunningFilter final : public filter::Filter {
 public:
  explicit LongRunningFilter(double threshold) : threshold_(threshold) {}
  filter::Result Check(ts::TimePoint t, const filter::Event& e, filter::Result r) override;

 private:
  double threshold_;
};

// The filter for `threshold` seconds; 0 or less gives a DummyFilter.
std::unique_ptr<filter::Filter> New(double threshold);

}  // namespace qx::long_running

#endif  // QX_QUERYAGENT_LONG_RUNNING_LONG_RUNNING_H_
