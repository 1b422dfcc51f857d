/*
 * Maps the option's text to one of three numbers and back through the same three spellings, so
 * that a known value printed by String can be given to Set again.
 */
#include "qx_pgsql_metrics/statements/optimization.h"

namespace qx::statements {

rt::Error OptimizationType::Set(std::string_view text) {
  if (text == kOptimizeCpu) {
    value = kCpu;
  } else if (text == kOptimizeMem) {
    value = kMem;
  } else if (text == kOptimizeBoth) {
    value = kBoth;
  } else {
    return rt::Error::New("bad optimization type");
  }
  return {};
}

std::string OptimizationType::String() const {
  switch (value) {
    case kCpu:
      return std::string(kOptimizeCpu);
    case kMem:
      return std::string(kOptimizeMem);
    case kBoth:
      return std::string(kOptimizeBoth);
    // A plain int can hold numbers outside the enum, and they end here.
    default:
      return "unknown";
  }
}

}  // namespace qx::statements
