/*
 * Splits a stream of parsed events into two channels, one for the query families and one for the
 * sample statistics, each drained by a task started here. The calling task reads events in batches
 * and puts a clock item on the first channel when the completion time reaches a later second. Both
 * tasks use this function's locals by reference, so it must not return before each has signalled
 * its end.
 */
#include "qx_pgsql_metrics/slowlog/driver.h"

#include <chrono>
#include <vector>

#include "common/errlogger.h"
#include "core/polytick/polytick.h"
#include "dbagent/sample_metrics.h"
#include "dbagent/sample_stats.h"
#include "log/log.h"
#include "rt/fmt.h"
#include "rt/task.h"

namespace qx::main {

namespace {

constexpr auto kLateAfter = std::chrono::seconds(60);
constexpr int kDelaysPerReset = 10;
constexpr size_t kEventBatch = 512;

int64_t UnixSeconds(ts::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The second within the minute: 5009 gives 29.
int64_t WallSecondField(ts::TimePoint t) { return UnixSeconds(t) % 60; }

}  // namespace

void sampleMetricsSL(const rt::Chan<parser::EventRef>& events,
                     const rt::Chan<telemetry::Sample>& metrics,
                     const metricagent::QuerySampleChan& samples,
                     const rt::Chan<bool>& reset_or_nil, checkin::State& state,
                     const SlowLogServices& services, const std::function<ts::TimePoint()>& now) {
  rt::Chan<dbagent::FeedItem> feed(kSlowLogFeedCapacity);
  rt::Chan<std::shared_ptr<const query::QueryEvent>> stats(kSlowLogStatsCapacity);

  polytick::Ticker minutes = polytick::New(std::chrono::seconds(60), std::chrono::seconds(-1));
  polytick::Subscriber minute_sub = minutes.Subscribe("SampleMetrics");
  rt::Signal families_done, stats_done;
  rt::Go("SampleMetrics", [&, ticks = minute_sub.C()] {
    dbagent::SampleMetrics(feed, metrics, ticks, services.events,
                           {.agent_name = "qx_pgsql_metrics", .db_type = "pgsql"});
    families_done.Close();
  });
  rt::Go("SampleStats", [&] {
    dbagent::SampleStats(stats, services.digests, samples);
    stats_done.Close();
  });

  common::ErrLogger errors("sampleMetricsSL:", std::chrono::seconds(60), true);
  int64_t last_second = 0;
  ts::TimePoint last_clock;
  int delays = 0;
  int64_t last_wall_second = 0;
  std::vector<parser::EventRef> batch;
  while (events.RecvSome(&batch, kEventBatch)) {
    for (parser::EventRef& ev : batch) {
      const ts::TimePoint clock = ev->CompletionTimestamp();
      const int64_t second = UnixSeconds(clock);
      // Further events of the same second skip this block, so they ask for no wall time and leave
      // the state alone.
      if (second != last_second) {
        if (second < last_second) {
          std::string msg = rt::Sprintf("ts decreased from %v to %v", last_second, second);
          state.Error(msg);
          errors.Update(rt::Error::New(msg));
        } else {
          // Zero means no event has set the clock yet, so the first event has no earlier second to
          // flush.
          if (last_second > 0) {
            // A null event marks a clock item. It goes ahead of the event that moved the clock, so
            // that event counts in the new second.
            feed.Send({nullptr, clock});
            if (reset_or_nil.IsNil()) {
              state.Ok();
            } else if (ts::TimePoint wall = now(); wall - clock > kLateAfter) {
              // Several log seconds can be read within one wall second, and they count once:
              // events of 1009 and 1010 both read at 5009 raise delays by one.
              if (WallSecondField(wall) != last_wall_second) {
                if (++delays % kDelaysPerReset == 0) {
                  log::Warnf("slowlog delayed %v; resetting read pointer",
                             rt::FormatDuration(now() - clock));
                  reset_or_nil.TrySend(true);
                }
                last_wall_second = WallSecondField(wall);
              }
              state.Error("");
            } else {
              state.Ok();
              delays = 0;
            }
          }
          // Reached only on a step forward. With 100, 99, 100 the 99 is reported, last_second
          // stays 100, and the third event flushes nothing.
          last_second = second;
          last_clock = clock;
        }
      }
      std::shared_ptr<const query::QueryEvent> shared = ev;
      // Offered without waiting, so a full statistics channel does not hold up the log; the feed
      // below waits for room instead.
      stats.TrySend(shared);
      feed.Send({std::move(shared), {}});
    }
    batch.clear();
  }
  // The log's last second has no later event to flush it.
  if (last_second > 0) feed.Send({nullptr, last_clock + std::chrono::seconds(1)});
  // Closing the feed lets the families drain it and end. Their ticker stops only after that, so
  // they have ticks for as long as they run.
  feed.Close();
  families_done.Wait();
  minutes.Stop();
  minute_sub.Unsubscribe();
  stats.Close();
  stats_done.Wait();
}

}  // namespace qx::main
