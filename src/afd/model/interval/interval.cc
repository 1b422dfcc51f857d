/*
 * Formats both bounds as text; a not-a-number bound prints as NaN.
 */
#include "afd/model/interval/interval.h"

#include "rt/fmt.h"

namespace qx::afd::interval {

std::string Interval::String() const { return rt::Sprintf("(%f, %f)", lower_, upper_); }

}  // namespace qx::afd::interval
