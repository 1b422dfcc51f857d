// The first filter of both sample chains: drops what is not a plain
// statement execution ("query" or "execute") and the agent's own statements
// (comment tag qxopts=sampleexplain); an event without text is unimportant.
#ifndef QX_QUERYAGENT_ELIGIBLE_ELIGIBLE_H_
#define QX_QUERYAGENT_ELIGIBLE_ELIGIBLE_H_

#include "queryagent/filter/filter.h"

namespace qx::eligible {

class EligibleFilter final : public filter::Filter {
 public:
  filter::Result Check(ts::TimePoint t, const filter::Event& e, filter::Result r) override;
};

}  // namespace qx::eligible

#endif  // QX_QUERYAGENT_ELIGIBLE_ELIGIBLE_H_
