/*
 * Keeps the process-wide FaultHighAlert flag in step with the latest fault. Faults merely record
 * the time of the last tick; the flag itself is recomputed on each tick, so it changes at tick
 * granularity.
 */
#include "qx_pgsql_metrics/send_faults.h"

#include "checkin/checkin.h"
#include "log/log.h"
#include "qx_pgsql_metrics/process_values.h"
#include "rt/select.h"

namespace qx::main {

void sendFaults(const rt::Chan<api_client::Event>& faults_in, const rt::Chan<polytick::Time>& ticks,
                rt::Duration fault_duration) {
  polytick::Time last{};  // the latest tick at which a fault was seen
  polytick::Time t{};
  bool before_first_tick = false;  // a fault seen before any tick counts from the first
  rt::Chan<api_client::Event> faults = faults_in;
  bool open = true;
  while (open) {
    rt::Select()
        .Recv(faults,
              [&](std::optional<api_client::Event> e) {
                if (!e) {
                  // A closed channel is always ready and would make the loop spin; a nil one is
                  // never chosen, so ticks go on alone.
                  faults = rt::Chan<api_client::Event>();
                  return;
                }
                last = t;
                if (t == polytick::Time{}) before_first_tick = true;
              })
        .Recv(ticks,
              [&](std::optional<polytick::Time> tick) {
                if (!tick) {
                  open = false;
                  return;
                }
                t = *tick;
                if (before_first_tick) {
                  last = t;
                  before_first_tick = false;
                }
                // The limit is inclusive: with 15 s, a fault noted at tick 0 keeps the alert at 15
                // and loses it at 16.
                bool alert = t - last <= fault_duration;
                if (!alert && FaultHighAlert().Get()) log::Println("fault high-alert period ended");
                FaultHighAlert().Set(alert);
                checkin::Update("sendFaults", checkin::kOK, "");
              })
        .Wait();
  }
}

}  // namespace qx::main
