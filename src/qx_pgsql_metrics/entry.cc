/*
 * Starts the agent's tasks in a fixed order and then parks the calling thread. Run() builds the
 * channels, the ticker and the exit hook that closes them, lets configInit() do the set-up, and
 * starts the senders before the link, the sample pipeline and the collectors. Metrics leave
 * through ch.metrics for the aggregator, while query samples from the local link enter through
 * ch.query_samples. The hook must be in place before configInit() installs the interrupt handler,
 * and a completion channel's start token must be taken before the task that signals it starts.
 */
#include "qx_pgsql_metrics/entry.h"

#include <memory>
#include <string>

#include "checkin/checkin.h"
#include "common/metric_agent_data.h"
#include "core/aggregator/sender.h"
#include "core/polytick/polytick.h"
#include "dbagent/options.h"
#include "dbcontrol/dbcontrol.h"
#include "eventreporter/eventreporter.h"
#include "features/features.h"
#include "log/log.h"
#include "metricagent/connect_backend.h"
#include "metricagent/ctscloser.h"
#include "metricagent/options.h"
#include "metricagent/robust.h"
#include "metricagent/samplelink.h"
#include "metricagent/samplelink_sender.h"
#include "metricagent/settings.h"
#include "queries/digest_queue.h"
#include "qx_pgsql_metrics/channels.h"
#include "qx_pgsql_metrics/connect_driver.h"
#include "qx_pgsql_metrics/exit_hook.h"
#include "qx_pgsql_metrics/fault_observation.h"
#include "qx_pgsql_metrics/options.h"
#include "qx_pgsql_metrics/send_faults.h"
#include "qx_pgsql_metrics/setup.h"
#include "qx_pgsql_metrics/tasks.h"
#include "rt/chan.h"
#include "sendstuff/sendstuff.h"

namespace qx::main {

namespace {

// Blocks the calling task for good: the process ends through the interrupt
// handler or a fatal exit.
[[noreturn]] void BlockForever() {
  // The channel has no buffer and is visible only here, so nobody can send on it or close it and
  // Recv() does not return. The panic after it keeps the [[noreturn]] promise.
  rt::Chan<int> never(0);
  never.Recv();
  rt::RaisePanic("unreachable");
}

}  // namespace

void Run(int argc, char** argv) {
  Channels ch = NewProcessChannels();
  rt::Chan<common::MetricAgentData> server_info(kServerInfoCapacity);
  polytick::Ticker ticker = polytick::New(std::chrono::seconds(1), std::chrono::seconds(1));

  // The exit hook and what it closes. Until a task that signals a
  // completion channel starts, the channel holds its start token.
  auto hook = std::make_shared<ExitHookDeps>();
  hook->send_to_aggr_exited = NewCompletionChannel();
  hook->handle_samples_exited = NewCompletionChannel();
  // These two carry no values: closing them is the signal, which also releases a receiver that
  // arrives later.
  hook->cancel_connect_to_db = rt::Chan<int>(0);
  hook->exited_connect_to_db = rt::Chan<int>(0);
  auto closer = metricagent::NewCtsCloser();
  auto digest_queue = std::make_shared<DigestQueueSlot>();
  // The closer is shared because the link does not exist yet. On-host mode stores the link's
  // channels in it further down, and the hook reaches them through this same object.
  hook->close_link = [closer] { closer->Close(); };
  hook->stop_ticker = [ticker] { ticker.Stop(); };
  hook->wait_ticker = [ticker] { ticker.FinishCh().Recv(); };
  hook->close_digest_queue = [digest_queue] { digest_queue->Close(); };
  hook->close_query_samples = [samples = ch.query_samples] { samples.Close(); };
  hook->close_metrics = [metrics = ch.metrics] { metrics.Close(); };
  metricagent::ProcessSettings().exit_hook = [hook](const core::signals::Signal&,
                                                    signals::Progress* progress) {
    return RunExitHook(*hook, progress);
  };

  // Options and the whole agent set-up (token, backend, network, stored
  // configuration, logging, lock, interrupt handler, check-ins, settings).
  // Secrets given on the command line leave the process list once read.
  ProcessConfig().ScrubAfterParse(argc, argv);
  configInit();
  EntryOptions& eo = GlobalOptions();
  metricagent::Options& mo = metricagent::GlobalOptions();
  const uint64_t host = dbagent::GlobalOptions().host_id;
  const auto& backend = metricagent::ProcessSettings().backend;

  TaskContext ctx;
  ctx.ch = ch;
  ctx.ticker = ticker;
  ctx.host = host;
  ctx.backend = backend;
  ctx.server_info = server_info;
  ctx.digests = digest_queue;
  InitFeatures(ctx);

  ctx.tput_obs = rt::Chan<faultObservation>(kFaultChannelCapacity);
  ctx.conc_obs = rt::Chan<faultObservation>(kFaultChannelCapacity);
  ctx.faults_to_send = rt::Chan<api_client::Event>(kFaultChannelCapacity);
  ctx.faults_received = rt::Chan<api_client::Event>(kFaultChannelCapacity);

  StartSendLoop(ctx);
  // From here on the hook waits for the sender, which ends once the hook has closed the metric
  // channel.
  hook->send_to_aggr_exited.Recv();  // the sender puts it back when it ends
  metricagent::GoRobust("aggregator.SendToAggregator",
                        [metrics = ch.metrics, done = hook->send_to_aggr_exited,
                         uris = mo.aggr_uri.items, bin = mo.aggr_bin_proto] {
                          aggregator::SendToAggregator(uris, bin, kProgramName, metrics, done);
                        });
  StartSendEvents(ctx, mo.event_resend_period);
  StartSendFaults(ctx, mo.fault_duration);
  StartFaultTracker(ctx, mo);

  // The mode: off-host when statements or a slow log supply the queries.
  const std::string slow_log = eo.slow_log_source.String();
  if (eo.enable_stat_stmts && slow_log != "disabled") {
    log::Fatal(
        "Off-host mode: both pg_stat_statements and slow-log flags are enabled. Only one ingestion "
        "method is "
        "allowed.");
  }
  // At most one source is on here. For example, statements off with a slow log of "local" gives
  // off-host, while statements off with "disabled" gives on-host.
  ctx.off_host = eo.enable_stat_stmts || slow_log != "disabled";
  if (!ctx.off_host) {
    common::LinkChannels link = metricagent::ConnectToSniffer(
        kProgramName, {common::GetMetricAgentDataSenderFunc(server_info),
                       metricagent::QuerySampleReaderFunc(ch.query_samples)});
    closer->Store(link.exitRequest, link.exitCompleted);
  }

  hook->handle_samples_exited.Recv();
  // Any enable_explains value except "false" turns EXPLAIN on. The pipeline gets the address of
  // ctx, a local of Run(), so this function must not return while the pipeline runs;
  // BlockForever() sees to that.
  StartSamplePipeline(&ctx, eo.enable_explains.String() != "false", hook->handle_samples_exited);

  dbcontrol::SetConcurrency(1);
  metricagent::APICredentials creds_backend(backend ? backend->client() : nullptr);
  std::optional<metricagent::Connected> connected =
      connectToDB(hook->cancel_connect_to_db, &creds_backend, ctx.feature_db_connection);
  // Closed whether or not a connection was made, because the hook's last step waits for it.
  hook->exited_connect_to_db.Close();
  // No connection means the loop was cancelled by the exit hook. Returning here could end the
  // process while the hook is still working through its steps.
  if (!connected) BlockForever();
  ctx.final_creds = connected->creds;
  ctx.db = std::make_shared<dbcontrol::DB>(connected->db);

  StartCollectors(ctx, eo);
  BlockForever();
}

}  // namespace qx::main
