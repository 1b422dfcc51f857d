/*
 * Takes events off one channel in a single loop, offers their digests to the digest queue and lets
 * the filter chain decide which events also become query samples. The two paths are independent: a
 * digest the queue refuses does not keep its event from being sampled, while a blacklisted event
 * skips both. Query log writes gather until a flush deadline, which also bounds how long the loop
 * waits for the next event. The chain, the log and the deadline are local to one SampleStats call.
 */
#include "dbagent/sample_stats.h"

#include <chrono>
#include <optional>

#include "dbagent/query_log.h"
#include "log/log.h"
#include "queryagent/samplechain/samplechain.h"

namespace qx::dbagent {

namespace {

constexpr auto kFlushEvery = std::chrono::seconds(1);
// Caps the events handled between two looks at the flush deadline, so a steady stream cannot put
// the flush off for long.
constexpr size_t kEventBatch = 512;

}  // namespace

std::shared_ptr<api_client::QuerySample> MakeSample(const query::QueryEvent& e, bool important,
                                                    const Options& o) {
  auto s = std::make_shared<api_client::QuerySample>();
  std::string text(e.Text());
  auto limit = static_cast<size_t>(important ? o.max_important_sample_length : o.max_sample_length);
  // Exactly at the limit the text stays whole: with a limit of 4096, 4096 bytes pass unmarked and
  // 4097 are cut to 4096.
  if (text.size() > limit) {
    text.resize(limit);
    s->Truncated = true;
    log::Debugf("Sample text for query %016x/%s is too long, truncating sample.", e.QueryID(),
                e.Action());
  }
  s->Query = e.QueryID();
  s->Database = e.Database();
  s->User = e.User();
  s->Origin = e.Origin();
  s->ApplicationName = e.ApplicationName();
  s->Host = o.host_id;
  s->Ts = ts::FromTime(e.Timestamp());
  s->Latency = std::chrono::duration<double>(e.Duration()).count();
  s->Text = std::move(text);
  s->SampleError = e.Error();
  s->SampleWarnings = e.Warnings();
  s->TextEmptyReason = e.TextEmptyReason();
  s->ConnectionId = e.ConnectionId();
  // Internal keeps its default unless the event is of the internal kind and has something to
  // report.
  if (const auto* in = dynamic_cast<const query::QueryEventInternal*>(&e)) {
    auto m = in->Internal();
    if (!m.empty()) s->Internal = std::move(m);
  }
  return s;
}

void SampleStats(const rt::Chan<QueryEventRef>& events,
                 const std::shared_ptr<queries::DigestQueue>& digests,
                 const QuerySampleChan& samples, Options* o) {
  std::optional<filter::FilterChain> chain;
  if (!samples.IsNil()) {
    auto c = samplechain::New(samplechain::FromOptions(*o), nullptr);
    if (c.ok()) {
      chain = std::move(c).value();
    } else {
      log::Warnln("slow-log samples are off:", c.error());
    }
  }
  std::unique_ptr<QueryLog> query_log;
  if (!o->query_log.empty()) {
    auto ql = QueryLog::Open(o->query_log);
    if (ql.ok()) {
      query_log = std::move(ql).value();
    } else {
      log::Warnf("Couldn't open query log %q: %v", o->query_log, ql.error());
    }
  }
  bool unflushed = false;
  auto next_flush = rt::Clock::now() + kFlushEvery;
  auto flush = [&] {
    if (query_log && unflushed) {
      if (rt::Error err = query_log->Flush()) log::Debugf("Couldn't log query %v", err);
    }
    unflushed = false;
    next_flush = rt::Clock::now() + kFlushEvery;
  };

  auto handle = [&](const query::QueryEvent& e) {
    if (e.IsBlacklisted()) return;
    if (e.QueryID() > 0 && !o->dry_run && digests) {
      api_client::Query q;
      q.Id = e.QueryID();
      q.Digest = e.Digest();
      switch (queries::QueueStatus st = digests->QueueQueryDigest(std::move(q))) {
        case queries::QueueStatus::kQueued:
          if (query_log) {
            if (rt::Error err = query_log->logQuery(e)) {
              log::Debugf("Couldn't log query %v", std::to_string(e.QueryID()));
            }
            unflushed = true;
          }
          break;
        case queries::QueueStatus::kIgnored:
        case queries::QueueStatus::kQueueFull:
          break;
        default:
          log::Debugln("Unknown status queueing digest:", static_cast<int>(st));
      }
    }
    if (!chain) return;
    filter::Result r = chain->Check(std::chrono::system_clock::now(), e);
    // ID 0 is tested only after the check, so the chain sees such events too, though they never
    // become samples.
    if (r.Drop() || !r.Sample() || e.QueryID() == 0) return;
    if (!samples.TrySend(MakeSample(e, r.Important(), *o))) {
      log::Debugf("unable to send sample for %016x/%s", e.QueryID(), e.Action());
    }
  };

  for (;;) {
    // Waiting no longer than next_flush lets a quiet channel still reach the flush below; a
    // time-out carries no value and skips the batch.
    rt::Received<QueryEventRef> got = events.RecvUntil(next_flush);
    if (got.status == rt::RecvStatus::kClosed) break;
    if (got.status == rt::RecvStatus::kValue) {
      handle(**got.value);
      for (size_t n = 1; n < kEventBatch; ++n) {
        // This also fails on a closed channel; the next RecvUntil then reports the close and ends
        // the loop.
        rt::Received<QueryEventRef> more = events.TryRecv();
        if (!more.ok()) break;
        handle(**more.value);
      }
    }
    if (rt::Clock::now() >= next_flush) flush();
  }
  flush();
}

}  // namespace qx::dbagent
