/*
 * Starts the process's long-running tasks and wires the channels between them. Each starter copies
 * what its task needs out of the TaskContext, so replacing a channel or setting there later does
 * not reach a running task. That fixes an order: InitFeatures fills the features the sample
 * pipeline reads, and the pipeline creates the credentials channel that StartExplainCredentials
 * then feeds or closes. Samples pass through the EXPLAIN step, if there is one, to a sender whose
 * end is signalled by closing a channel.
 */
#include "qx_pgsql_metrics/tasks.h"

#include "checkin/checkin.h"
#include "eventreporter/eventreporter.h"
#include "metricagent/options.h"
#include "metricagent/robust.h"
#include "metricagent/samplelink_sender.h"
#include "metricagent/settings.h"
#include "qx_pgsql_metrics/channels.h"
#include "qx_pgsql_metrics/entry.h"
#include "qx_pgsql_metrics/role_capabilities.h"
#include "qx_pgsql_metrics/samples.h"
#include "qx_pgsql_metrics/send_faults.h"
#include "qx_pgsql_metrics/setup.h"
#include "rt/select.h"
#include "rt/task.h"

namespace qx::main {

Channels NewProcessChannels() {
  return Channels{rt::Chan<telemetry::Sample>(kMetricChannelCapacity),
                  metricagent::QuerySampleChan(kQuerySampleChannelCapacity),
                  rt::Chan<api_client::Event>(kEventChannelCapacity), sendstuff::NewVarsCh()};
}

// Set and Close exclude each other, so the queue ends up closed whichever comes first. A queue
// that arrives after Close is closed here and not stored.
void DigestQueueSlot::Set(std::shared_ptr<queries::DigestQueue> q) {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) {
    q->Close();  // shutdown already passed this step
    return;
  }
  q_ = std::move(q);
}

// Null until a queue is stored. The returned pointer shares ownership, so the queue outlives the
// lock; after Close it is the closed queue that is given.
std::shared_ptr<queries::DigestQueue> DigestQueueSlot::Get() {
  std::lock_guard<std::mutex> l(mu_);
  return q_;
}

// Marks the slot closed even when it holds no queue yet; Set relies on that to close a late one. A
// second call does nothing.
void DigestQueueSlot::Close() {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return;
  closed_ = true;
  if (q_) q_->Close();
}

void InitFeatures(TaskContext& ctx) {
  const metricagent::Options& mo = metricagent::GlobalOptions();
  const EntryOptions& eo = GlobalOptions();
  FeatureSettings s;
  s.disable_sampling = mo.disable_sampling;
  s.disable_sampling_text = mo.disable_sampling_text;
  s.query_comment_pattern = mo.query_comment_pattern;
  s.gateway_configured = metricagent::ProcessSettings().gateway != nullptr;
  s.stat_stmts_requested = ProcessEntrySettings().stat_stmts_requested;
  s.enable_explains = eo.enable_explains.String();
  s.get_pg_stat_activity = eo.get_pg_stat_activity;
  s.enable_cloudwatch = eo.enable_cloudwatch.String();
  ctx.feats = initFeatures(s, &ctx.ticker, ctx.backend.get(), kProgramName, ctx.host);
  ctx.feature_db_connection = ctx.feats.db_connection;
}

void StartSendLoop(const TaskContext& ctx) {
  metricagent::GoRobust("SendLoop", [ticker = ctx.ticker, host = ctx.host] {
    polytick::Subscriber sub = ticker.Subscribe("SendLoop");
    checkin::SendLoop(host, sub.C());
    sub.Unsubscribe();
  });
}

void StartSendEvents(const TaskContext& ctx, rt::Duration resend_period) {
  // Registered before the task starts, so both types are known when the first event is read. The
  // texts must equal the Type the collectors put in their events.
  eventreporter::RegisterCommonEventType("No PostgreSQL Connections Available");
  eventreporter::RegisterCommonEventType("Database Connection Error");
  metricagent::GoRobust("sendEvents", [ticker = ctx.ticker, backend = ctx.backend,
                                       events = ctx.ch.events, resend_period] {
    checkin::Update("sendEvents", checkin::kStarted, "");
    polytick::Subscriber sub = ticker.Subscribe("sendEvents");
    try {
      ReportEvents(*backend, events, sub.C(), resend_period, rt::Chan<bool>());
    } catch (...) {
      checkin::Update("sendEvents", checkin::kExited, "");
      throw;
    }
    sub.Unsubscribe();
    checkin::Update("sendEvents", checkin::kExited, "");
  });
}

void StartSendFaults(const TaskContext& ctx, rt::Duration fault_duration) {
  metricagent::GoRobust("sendFaults",
                        [ticker = ctx.ticker, faults = ctx.faults_received, fault_duration] {
                          checkin::Update("sendFaults", checkin::kStarted, "");
                          polytick::Subscriber sub = ticker.Subscribe("sendFaults");
                          sendFaults(faults, sub.C(), fault_duration);
                          sub.Unsubscribe();
                          checkin::Update("sendFaults", checkin::kExited, "");
                        });
}

namespace {

void StartSender(const TaskContext& ctx, const metricagent::QuerySampleChan& input,
                 rt::Chan<int> handle_samples_exited) {
  auto once = std::make_shared<std::once_flag>();  // a restarted body must not close it twice
  metricagent::GoRobust(
      "sendQuerySamplesToAPI",
      [ticker = ctx.ticker, input, feature = ctx.feats.query_samples, handle_samples_exited, once] {
        auto state = checkin::Start("sendQuerySamplesToAPI");
        // A failed statements check (off-host) leaves "Query Samples"
        // SetupRequired: nothing can be sampled, however well the sender runs.
        if (feature) feature->MirrorCheckin(state, true);
        {
          // The guard's scope ends before handle_samples_exited is closed, so the exit is checked
          // in by the time a waiter on that channel wakes.
          checkin::ExitGuard exit(state);
          polytick::Subscriber sub = ticker.Subscribe(state->Name());
          // Off the ticker once it stops, so that its end does not wait
          // for the drain of the samples the stages before still hold.
          metricagent::SendQuerySamplesToAPI(input, sub.C(), state, [sub] { sub.Unsubscribe(); });
          // The callback may already have done this through its own copy of sub, so Unsubscribe
          // has to bear being called twice.
          sub.Unsubscribe();
        }
        // This sender is the end of the pipeline: the exit hook waits
        // for it, so what the stages before it still held is sent.
        std::call_once(*once, [&] { handle_samples_exited.Close(); });
      });
}

}  // namespace

void StartSamplePipeline(TaskContext* ctx, bool explain,
                         const rt::Chan<int>& handle_samples_exited) {
  if (!explain) {
    StartSender(*ctx, ctx->ch.query_samples, handle_samples_exited);
    return;
  }
  // Unbuffered, so credentials change hands only when handleSamples asks for them. It must be set
  // before the lambda below copies it.
  ctx->explain_creds = rt::Chan<common::Creds>(0);
  metricagent::QuerySampleChan explained(kQuerySampleChannelCapacity);
  auto once = std::make_shared<std::once_flag>();
  auto settings = std::make_shared<ExplainSettings>(ProcessExplainSettings(ctx->feats.explain));
  metricagent::GoRobust("handleSamples",
                        [creds = ctx->explain_creds, in = ctx->ch.query_samples, explained,
                         metrics = ctx->ch.metrics, events = ctx->ch.events, settings, once] {
                          checkin::Update("handleSamples", checkin::kStarted, "");
                          handleSamples(creds, in, explained, metrics, events, *settings);
                          // Reached only when handleSamples returns. Closing explained then lets
                          // the sender finish; after a throw it stays open for the restarted body.
                          checkin::Update("handleSamples", checkin::kExited, "");
                          std::call_once(*once, [&] { explained.Close(); });
                        });
  StartSender(*ctx, explained, handle_samples_exited);
}

void StartExplainCredentials(TaskContext& ctx, const EntryOptions& eo) {
  // The role matters only under auto: with another setting EXPLAIN goes on as long as there is a
  // database.
  const bool cant = !ctx.db || (eo.enable_explains.String() == "auto" &&
                                roleCapabilities(eo.pg_role).cantExplain);
  if (cant) {
    if (!ctx.explain_creds.IsNil()) {
      // Closing tells a handleSamples already waiting that no credentials will come. The nil
      // channel put in its place makes the check below return, so nothing sends on the closed one.
      ctx.explain_creds.Close();
      ctx.explain_creds = rt::Chan<common::Creds>();
    }
    if (ctx.feats.explain) {
      if (!ctx.db) {
        ctx.feats.explain->SetState(features::ServiceState::kUnsupported);
      } else {
        ctx.feats.explain->SetStateExtra(features::ServiceState::kSetupRequired,
                                         features::ServiceStateSeverity::kWarn,
                                         "EXPLAIN requires superuser or rds_superuser privileges");
      }
    }
  }
  if (ctx.explain_creds.IsNil()) return;
  // Each request of the EXPLAIN step gets the final credentials.
  rt::Go("explainCredentials", [creds = ctx.explain_creds, m = ctx.final_creds] {
    // Send blocks until the EXPLAIN step receives, so this loop idles between requests. The
    // credentials are the copy taken at the start, so final_creds must be settled before this
    // call.
    for (;;) creds.Send(m);
  });
}

// Takes the digest queue as it stands now: null when there is no slot or nothing has been stored
// in it yet.
SlowLogServices SlowLogServicesOf(TaskContext& ctx) {
  return SlowLogServices{
      .digests = ctx.digests ? ctx.digests->Get() : nullptr,
      .events = ctx.backend,
      .ticker = ctx.ticker,
      .query_metrics = ctx.feats.query_metrics,
  };
}

}  // namespace qx::main
