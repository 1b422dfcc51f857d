// The high-alert window after a fault (main::FaultHighAlert): while the last fault seen by the
// fault tracker is at most `fault-duration` old, the agent is in high
// alert (the SHOW ALL task watches more closely then).
#ifndef QX_MAIN_SEND_FAULTS_H_
#define QX_MAIN_SEND_FAULTS_H_

#include "api_client/records.h"
#include "core/polytick/polytick.h"
#include "rt/chan.h"
#include "rt/duration.h"

namespace qx::main {

// Runs until `ticks` closes; records check-in "sendFaults" as OK per tick.
void sendFaults(const rt::Chan<api_client::Event>& faults_received,
                const rt::Chan<polytick::Time>& ticks, rt::Duration fault_duration);

}  // namespace qx::main

#endif  // QX_MAIN_SEND_FAULTS_H_
