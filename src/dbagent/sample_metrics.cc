/*
 * Runs the loop that moves query events into Families and finished samples out to the metrics
 * channel. Each round waits for a feed item or a minute tick, gathers more waiting items, and
 * handles them in feed order, so a clock item flushes the events that came before it. The loop
 * ends when the feed closes.
 */
#include "dbagent/sample_metrics.h"

#include <optional>
#include <vector>

#include "checkin/checkin.h"
#include "log/log.h"
#include "rt/select.h"

namespace qx::dbagent {

namespace {

// Feed items handled per wake-up.
constexpr size_t kFeedBatch = 512;

}  // namespace

void SampleMetrics(const rt::Chan<FeedItem>& feed, const rt::Chan<telemetry::Sample>& metrics,
                   const rt::Chan<ts::TimePoint>& minute_ticks,
                   std::shared_ptr<eventreporter::EventClient> events, FamilySettings settings,
                   Options* o) {
  Families families(o, std::move(settings), std::move(events), ts::Now());
  rt::Chan<ts::TimePoint> minutes = minute_ticks;
  std::vector<FeedItem> batch;
  bool closed = false;
  while (!closed) {
    batch.clear();
    rt::Select()
        .Recv(feed,
              [&](std::optional<FeedItem> item) {
                if (item) {
                  batch.push_back(std::move(*item));
                } else {
                  closed = true;
                }
              })
        .Recv(minutes,
              [&](std::optional<ts::TimePoint> t) {
                if (!t) {
                  // A closed channel would be ready at every wait and keep waking the loop, so an
                  // empty one replaces the local copy.
                  minutes = rt::Chan<ts::TimePoint>();
                  return;
                }
                log::Debugln("minute ticker", ts::FromTime(*t));
                families.MinuteTick();
              })
        .Wait();
    // The batch is empty after a tick, so then nothing is drained. The cap lets minute ticks in
    // while the feed is busy.
    while (!batch.empty() && batch.size() < kFeedBatch) {
      rt::Received<FeedItem> more = feed.TryRecv();
      if (!more.ok()) break;
      batch.push_back(std::move(*more.value));
    }
    for (FeedItem& item : batch) {
      if (item.event) {
        families.Add(*item.event);
        continue;
      }
      // Reported for every clock item, even when Flush has no sample to send.
      checkin::Update("SampleMetrics", checkin::kOK, "");
      if (std::optional<telemetry::Sample> s = families.Flush(ts::FromTime(item.clock))) {
        metrics.Send(std::move(*s));
      }
    }
  }
}

}  // namespace qx::dbagent
