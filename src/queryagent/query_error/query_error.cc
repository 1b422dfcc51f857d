/*
 * ORs its two flags into the incoming result, so what earlier filters decided is kept.
 */
#include "queryagent/query_error/query_error.h"

namespace qx::query_error {

filter::Result ErrorFilter::Check(ts::TimePoint, const filter::Event& e, filter::Result r) {
  if (!e.Error().empty() || e.Warnings() != 0) return r | filter::kSample | filter::kImportant;
  return r;
}

}  // namespace qx::query_error
