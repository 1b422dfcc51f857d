/*
 * Sends query samples to the backend in batches, one batch at most per tick. SendQuerySamples
 * waits for a tick, takes everything waiting through the sampling rules, has the gateway replace
 * the sensitive parts, and posts the rest in one request. When the ticker stops it can go on by
 * polling for a limited time, so that late samples still leave. It ends when the sample channel
 * closes or that time is over, after a last batch.
 */
#include "metricagent/samplelink_sender.h"

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "log/log.h"
#include "metricagent/options.h"
#include "metricagent/samplelink_gateway.h"
#include "metricagent/settings.h"
#include "metricagent/whitelist.h"

namespace qx::metricagent {
namespace {

// Ticks per summary line (one a minute on the one-second ticker).
constexpr int kSummaryTicks = 60;
// How often a sender whose ticker stopped looks for more samples.
constexpr auto kDrainPoll = std::chrono::milliseconds(50);

// Everything waiting now that the rules let through; *running goes off
// when the channel has closed.
std::vector<QuerySampleRef> TakeWaiting(const SampleRules& rules, const QuerySampleChan& samples,
                                        bool* running) {
  std::vector<QuerySampleRef> batch;
  for (;;) {
    TryGetResult r = tryGetSample(samples, rules);
    // A null sample does not end the loop: one dropped by the rules comes back null with `more`
    // on.
    if (r.sample != nullptr) batch.push_back(std::move(r.sample));
    // A closed channel also has `more` off, so the loop ends in this pass and the samples already
    // taken are still returned and sent.
    if (!r.open) {
      log::Println("Samples channel closed, exiting SendQuerySamplesToAPI");
      *running = false;
    }
    if (!r.more) return batch;
  }
}

}  // namespace

// Copies the options and settings as they are now, so it must run after the set-up has filled
// them. The text whitelist is the exception and is looked up again for each query id.
SampleSender ProcessSampleSender() {
  const Options& o = GlobalOptions();
  Settings& settings = ProcessSettings();
  SampleSender sender;
  sender.rules.disable_sampling = o.disable_sampling;
  sender.rules.disable_sampling_text = o.disable_sampling_text;
  sender.rules.filter = settings.filter;
  sender.rules.text_whitelisted = [](uint64_t id) { return SampleTextWhitelist().Get(id); };
  sender.rules.comment_mode = settings.comment_mode;
  sender.rules.comment_pattern = settings.comment_pattern;
  sender.backend = settings.api ? &settings.api->Queries : nullptr;
  sender.gateway = GatewayQueries();
  // Within the interrupt handler's limit for the whole shutdown.
  sender.drain_after_stop = std::chrono::seconds(5);
  return sender;
}

void SendQuerySamplesToAPI(const QuerySampleChan& samples, const rt::Chan<polytick::Time>& ticks,
                           const std::shared_ptr<checkin::State>& state,
                           std::function<void()> ticks_ended) {
  SampleSender sender = ProcessSampleSender();
  sender.ticks_ended = std::move(ticks_ended);
  SendQuerySamples(sender, samples, ticks, state);
}

void SendQuerySamples(const SampleSender& sender, const QuerySampleChan& samples,
                      const rt::Chan<polytick::Time>& ticks,
                      const std::shared_ptr<checkin::State>& state) {
  // Counts passes of the loop from 0 to 59. Polls while draining count too, so there a summary can
  // come after about 3 seconds (60 times 50 ms).
  int ticks_seen = 0;
  int64_t bundles = 0;
  int64_t sent = 0;
  bool running = true;
  bool draining = false;  // the ticker stopped; sending until the input closes
  std::chrono::steady_clock::time_point drain_end;
  while (running) {
    if (draining) {
      std::this_thread::sleep_for(kDrainPoll);
      // The pass goes on after the time is up, so whatever arrived during the last sleep is still
      // sent.
      if (std::chrono::steady_clock::now() >= drain_end) running = false;
    } else if (!ticks.Recv()) {
      running = false;  // still send what is waiting
      // Runs once, before the remaining samples are sent, because later passes poll and no longer
      // read the ticker.
      if (sender.ticks_ended) sender.ticks_ended();
      if (sender.drain_after_stop > rt::Duration::zero()) {
        // Turns `running` back on. From here the loop ends when the sample channel closes or
        // `drain_end` passes, and with 5 seconds and a 50 ms poll that is about 100 looks at most.
        draining = running = true;
        drain_end = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        sender.drain_after_stop);
      }
    }

    std::vector<QuerySampleRef> batch = TakeWaiting(sender.rules, samples, &running);
    if (!batch.empty()) {
      // Must come before the move into `body`, because it edits the samples in place and the
      // request has to carry the hashes.
      preProcessSecGwSamples(batch, sender.gateway);
      // The samples are this task's own now: move them into the request.
      std::vector<api_client::QuerySample> body;
      body.reserve(batch.size());
      // No reference here is null, since TakeWaiting skips nulls. The samples left in `batch` are
      // moved-from and must not be read again.
      for (QuerySampleRef& s : batch) body.push_back(std::move(*s));
      api_client::Reply reply = sender.backend->AddSamples(body);
      if (reply.error) {
        // A failed batch is not queued again: `body` ends with this pass and its samples stay out
        // of the summary counts.
        state->Error("");
        log::Warnf("error sending %d samples to API: %s", body.size(), reply.error.message());
      } else {
        state->Ok();
        sent += static_cast<int64_t>(body.size());
        ++bundles;
      }
    }

    // The last pass also logs, so samples sent since the previous summary are still reported.
    if (ticks_seen == kSummaryTicks - 1 || !running) {
      if (sent != 0) {
        log::Printf("sent %d query samples (%d bundles) to API", sent, bundles);
        sent = 0;
        bundles = 0;
      }
      ticks_seen = 0;
    } else {
      ++ticks_seen;
    }
  }
}

}  // namespace qx::metricagent
