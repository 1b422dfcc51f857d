// The entry's task wiring: the channels and handles the tasks share, and
// the functions that start each task with its check-in, ticker and runner.
//
// Every task body follows one shape: record its check-in, subscribe to its
// ticker under its name, run the worker on the subscription's channel, and
// unsubscribe (and record the exit) when the worker returns, which it does
// when the ticker stops at shutdown. Tasks run under the panic-tolerant
// runner unless said otherwise.
#ifndef QX_MAIN_TASKS_H_
#define QX_MAIN_TASKS_H_

#include <cstdint>
#include <memory>
#include <mutex>

#include "api_client/records.h"
#include "checkin/checkin.h"
#include "common/discovery.h"
#include "common/metric_agent_data.h"
#include "core/polytick/polytick.h"
#include "core/telemetry/sample.h"
#include "dbcontrol/dbcontrol.h"
#include "metricagent/adapters.h"
#include "metricagent/options.h"
#include "metricagent/samplelink_chan.h"
#include "queries/digest_queue.h"
#include "qx_pgsql_metrics/fault_observation.h"
#include "qx_pgsql_metrics/features.h"
#include "qx_pgsql_metrics/options.h"
#include "qx_pgsql_metrics/slowlog/slowlog.h"
#include "rt/chan.h"
#include "rt/duration.h"
#include "sendstuff/sendstuff.h"

namespace qx::main {

// The process-wide channels, made once and never remade.
struct Channels {
  rt::Chan<telemetry::Sample> metrics;
  metricagent::QuerySampleChan query_samples;
  rt::Chan<api_client::Event> events;
  rt::Chan<sendstuff::Vars> vars;
};
Channels NewProcessChannels();

// The digest queue, made once a database connection exists; the exit hook
// closes it if it was made.
class DigestQueueSlot {
 public:
  void Set(std::shared_ptr<queries::DigestQueue> q);
  std::shared_ptr<queries::DigestQueue> Get();
  void Close();

 private:
  std::mutex mu_;
  std::shared_ptr<queries::DigestQueue> q_;
  bool closed_ = false;
};

struct TaskContext {
  Channels ch;
  polytick::Ticker ticker;  // the shared one-second ticker
  uint64_t host = 0;
  std::shared_ptr<metricagent::BackendAdapter> backend;
  rt::Chan<common::MetricAgentData> server_info;
  std::shared_ptr<DigestQueueSlot> digests;

  Features feats;
  features::FeatureHandle feature_db_connection;
  bool off_host = false;

  rt::Chan<faultObservation> tput_obs, conc_obs;
  rt::Chan<api_client::Event> faults_to_send, faults_received;

  // The EXPLAIN step's credentials, nil without an EXPLAIN step.
  rt::Chan<common::Creds> explain_creds;

  common::Creds final_creds;
  std::shared_ptr<dbcontrol::DB> db;          // the server, or null
  std::shared_ptr<dbcontrol::DB> bouncer_db;  // PgBouncer's admin console, or null
  polytick::Ticker db_ticker;                 // the database ticker (oneSecDb)
  // The check-in "GetQueryMetrics", started in statements mode.
  std::shared_ptr<checkin::State> query_metrics_state;
};

void InitFeatures(TaskContext& ctx);
void StartSendLoop(const TaskContext& ctx);
void StartSendEvents(const TaskContext& ctx, rt::Duration resend_period);
void StartSendFaults(const TaskContext& ctx, rt::Duration fault_duration);
// The sample pipeline: with `explain` the EXPLAIN step over the query-sample
// channel and the sender behind it (ctx->explain_creds is made), otherwise
// the sender over the query-sample channel itself. The sender, the end of
// the pipeline, closes `handle_samples_exited` once its input has closed,
// or a few seconds after the ticker stopped.
void StartSamplePipeline(TaskContext* ctx, bool explain,
                         const rt::Chan<int>& handle_samples_exited);
// Hands the EXPLAIN step the final credentials, or tells it that it may not
// EXPLAIN: no server, or "auto" with a role that cannot.
void StartExplainCredentials(TaskContext& ctx, const EntryOptions& eo);
// The fault tracker over faults_to_send and faults_received, in log-dir.
void StartFaultTracker(const TaskContext& ctx, const metricagent::Options& mo);
// The server stall task over the observation channels; it ends when both
// are closed, so the entry closes any that no collector writes.
void StartDetectFaults(const TaskContext& ctx, const EntryOptions& eo);
// Everything after the connection: handle split, role, tickers, self-metrics
// and the collectors. Returns only when the server collectors were started.
void StartCollectors(TaskContext& ctx, EntryOptions& eo);
// What the slow-log path uses of the context: the digest queue (once made),
// the backend's events, the shared ticker and the "Query Metrics" feature.
SlowLogServices SlowLogServicesOf(TaskContext& ctx);

}  // namespace qx::main

#endif  // QX_MAIN_TASKS_H_
