/*
 * Events pass through a channel into the single loop of ReportEvents, which sends uncommon ones on
 * receipt and parks common ones in a map by type until a tick empties it. A slow Create holds up
 * that loop, so the channel can fill meanwhile and SendEvent then refuses events. The set of
 * common types is read without a lock, so it has to be complete before the loop starts.
 */
#include "eventreporter/eventreporter.h"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "log/log.h"
#include "rt/select.h"

namespace qx::eventreporter {

namespace {

// Written only before the reporting task starts.
std::set<std::string, std::less<>>& CommonTypes() {
  // Never deleted, so the set outlives static destruction at exit.
  static auto* s = new std::set<std::string, std::less<>>;
  return *s;
}

struct EventReport {
  std::optional<api_client::Event> event;
  // Kept across ticks, unlike event; empty until the type is first sent at a tick.
  std::optional<ts::TimePoint> last_sent;
};

void SendOne(EventClient& client, const api_client::Event& e) {
  if (rt::Error err = client.Create(e)) {
    log::Warnln("error sending event to API:", err);
    // The caller isn't told: a failed common event still starts its resend period and isn't
    // retried.
    return;
  }
  log::Printf("created event %s/%d (%s)", e.UUID, static_cast<uint32_t>(e.Start), e.Type);
}

}  // namespace

bool SendEvent(const rt::Chan<api_client::Event>& events, api_client::Event event) {
  if (events.IsNil()) return false;
  if (events.TrySend(std::move(event))) return true;
  log::Debugln("Unable to send event - events channel full.");
  return false;
}

void RegisterCommonEventType(std::string_view type) { CommonTypes().emplace(type); }

void ReportEvents(EventClient& client, const rt::Chan<api_client::Event>& events_in,
                  const rt::Chan<ts::TimePoint>& ticks, rt::Duration resend_period,
                  const rt::Chan<bool>& done) {
  std::map<std::string, EventReport> reports;
  rt::Chan<api_client::Event> events = events_in;
  bool ticking = true;
  while (ticking) {
    rt::Select()
        .Recv(events,
              [&](std::optional<api_client::Event> e) {
                if (!e) {
                  // A nil channel is never ready, while a closed one would be ready on every pass
                  // and spin the loop.
                  events = rt::Chan<api_client::Event>();  // closed: serve only ticks from now on
                  return;
                }
                if (CommonTypes().contains(e->Type)) {
                  reports[e->Type].event = std::move(*e);
                } else {
                  SendOne(client, *e);
                }
              })
        .Recv(ticks,
              [&](std::optional<ts::TimePoint> t) {
                if (!t) {
                  ticking = false;
                  return;
                }
                for (auto& [type, r] : reports) {
                  if (!r.event) continue;
                  // The bound is strict: with a period of 3600 s, a tick 3600 s after the last
                  // send drops the event and one at 3601 s sends it.
                  if (!r.last_sent || *t - *r.last_sent > resend_period) {
                    SendOne(client, *r.event);
                    r.last_sent = *t;
                  }
                  // Cleared even when not sent, or a dropped event would go out at a later tick.
                  r.event.reset();
                }
              })
        .Wait();
  }
  for (auto& [type, r] : reports) {
    if (r.event) SendOne(client, *r.event);
    r.event.reset();
  }
  // Closed after the flush, so whoever waits on done knows the last sends were tried.
  if (!done.IsNil()) done.Close();
}

namespace testing {
void ResetCommonTypes() { CommonTypes().clear(); }
}  // namespace testing

}  // namespace qx::eventreporter
