// Events for the backend, offered by any task without blocking and sent by
// one reporting task.
//
// Events of the "common" types, which can fire on every collection cycle,
// are coalesced per type: the latest one is sent at the next tick, unless
// that type was sent less than a resend period before (then it is dropped).
// All other events are sent as they arrive. When the tick channel closes,
// pending common events are flushed regardless of the period.
#ifndef QX_EVENTREPORTER_EVENTREPORTER_H_
#define QX_EVENTREPORTER_EVENTREPORTER_H_

#include <string_view>

#include "api_client/records.h"
#include "core/ts/ts.h"
#include "rt/chan.h"
#include "rt/duration.h"
#include "rt/error.h"

namespace qx::eventreporter {

// Event creation on the backend (POST /events); the API client's events
// service implements it.
class EventClient {
 public:
  virtual ~EventClient() = default;
  virtual rt::Error Create(const api_client::Event& event) = 0;
};

// Offers `event` without blocking; false when there is no channel or it is
// full (a debug line says so).
bool SendEvent(const rt::Chan<api_client::Event>& events, api_client::Event event);

// Adds a common type. Call before ReportEvents starts.
void RegisterCommonEventType(std::string_view type);

// Runs until `ticks` closes, then closes `done` (when not nil).
void ReportEvents(EventClient& client, const rt::Chan<api_client::Event>& events,
                  const rt::Chan<ts::TimePoint>& ticks, rt::Duration resend_period,
                  const rt::Chan<bool>& done);

namespace testing {
void ResetCommonTypes();
}  // namespace testing

}  // namespace qx::eventreporter

#endif  // QX_EVENTREPORTER_EVENTREPORTER_H_
