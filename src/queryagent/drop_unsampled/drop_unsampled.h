// Drops every event that no earlier filter chose to sample.
#ifndef QX_QUERYAGENT_DROP_UNSAMPLED_DROP_UNSAMPLED_H_
#define QX_QUERYAGENT_DROP_UNSAMPLED_DROP_UNSAMPLED_H_

#include "queryagent/filter/filter.h"

namespace qx::drop_unsampled {

class DropUnsampledFilter final : public filter::Filter {
 public:
  filter::Result Check(ts::TimePoint, const filter::Event&, filter::Result r) override {
    return r.Sample() ? r : r | filter::kDrop;
  }
};

}  // namespace qx::drop_unsampled

#endif  // QX_QUERYAGENT_DROP_UNSAMPLED_DROP_UNSAMPLED_H_
