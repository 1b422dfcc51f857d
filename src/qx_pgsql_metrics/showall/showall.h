// The settings store: the server's settings as the latest SHOW ALL capture
// left them, for tasks that need a setting (the host-role detection, the
// slow-log set-up).
//
// Readers that come before the first capture wait for it. Stored entries
// are never removed: a capture adds and replaces. Safe from any task; the
// mutex guards the map and readers get copies.
#ifndef QX_MAIN_SHOWALL_SHOWALL_H_
#define QX_MAIN_SHOWALL_SHOWALL_H_

#include "sendstuff/sendstuff.h"

namespace qx::showall {

using Vars = sendstuff::Vars;

// Merges `vars` into the store; the first non-empty set releases the
// waiting readers. An empty set changes nothing.
void SetVars(const Vars& vars);

// A copy of the stored settings, after waiting for the first store.
Vars GetVars();

// No capture is coming (SHOW ALL is switched off): readers get the empty
// set at once.
void CaptureOff();

namespace testing {
// Forgets the store; readers wait again.
void Reset();
}  // namespace testing

}  // namespace qx::showall

#endif  // QX_MAIN_SHOWALL_SHOWALL_H_
