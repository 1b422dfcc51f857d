/*
 * Keeps each shared value in a function-local static, built on first use, so static initialisation
 * order does not matter.
 */
#include "qx_pgsql_metrics/process_values.h"

namespace qx::main {

common::AtomicUint64& TrackActivityQuerySize() {
  static common::AtomicUint64 v(1024);
  return v;
}

common::AtomicUint64& LogMinDurationStatement() {
  static common::AtomicUint64 v(0);
  return v;
}

common::AtomicBool& FaultHighAlert() {
  static common::AtomicBool v(false);
  return v;
}

}  // namespace qx::main
