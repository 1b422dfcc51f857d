// Failed statements, and those that raised warnings, are important samples.
#ifndef QX_QUERYAGENT_QUERY_ERROR_QUERY_ERROR_H_
#define QX_QUERYAGENT_QUERY_ERROR_QUERY_ERROR_H_

#include "queryagent/filter/filter.h"

namespace qx::query_error {

class ErrorFilter final : public filter::Filter {
 public:
  filter::Result Check(ts::TimePoint t, const filter::Event& e, filter::Result r) override;
};

}  // namespace qx::query_error

#endif  // QX_QUERYAGENT_QUERY_ERROR_QUERY_ERROR_H_
