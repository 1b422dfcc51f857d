#include "qx_pgsql_metrics/tasks.h"

#include "checkin/checkin.h"
#include "eventreporter/eventreporter.h"
#include "metricagent/options.h"
#include "metricagent/robust.h"
#include "metricagent/samplelink_sender.h"
#include "metricagent/settings.h"
#include "qx_pgsql_metrics/channels.h"
#include "qx_pgsql_metrics/entry.h"
#include "qx_pgsql_metrics/send_faults.h"
#include "qx_pgsql_metrics/setup.h"
#include "rt/select.h"

namespace qx::main {

Channels NewProcessChannels() {
  return Channels{rt::Chan<telemetry::Sample>(kMetricChannelCapacity),
                  metricagent::QuerySampleChan(kQuerySampleChannelCapacity),
                  rt::Chan<api_client::Event>(kEventChannelCapacity), sendstuff::NewVarsCh()};
}

void DigestQueueSlot::Set(std::shared_ptr<queries::DigestQueue> q) {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) {
    q->Close();  // shutdown already passed this step
    return;
  }
  q_ = std::move(q);
}

std::shared_ptr<queries::DigestQueue> DigestQueueSlot::Get() {
  std::lock_guard<std::mutex> l(mu_);
  return q_;
}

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

void StartSampleSender(const TaskContext& ctx, const rt::Chan<int>& handle_samples_exited) {
  auto once = std::make_shared<std::once_flag>();  // a restarted body must not close it twice
  metricagent::GoRobust("sendQuerySamplesToAPI",
                        [ticker = ctx.ticker, samples = ctx.ch.query_samples,
                         feature = ctx.feats.query_samples, handle_samples_exited, once] {
                          auto state = checkin::Start("sendQuerySamplesToAPI");
                          if (feature) feature->MirrorCheckin(state);
                          {
                            checkin::ExitGuard exit(state);
                            polytick::Subscriber sub = ticker.Subscribe(state->Name());
                            metricagent::SendQuerySamplesToAPI(samples, sub.C(), state);
                            sub.Unsubscribe();
                          }
                          // Without an EXPLAIN step this sender is the end of the sample pipeline.
                          std::call_once(*once, [&] { handle_samples_exited.Close(); });
                        });
}

SlowLogServices SlowLogServicesOf(TaskContext& ctx) {
  return SlowLogServices{
      .digests = ctx.digests ? ctx.digests->Get() : nullptr,
      .events = ctx.backend,
      .ticker = ctx.ticker,
      .query_metrics = ctx.feats.query_metrics,
  };
}

}  // namespace qx::main
