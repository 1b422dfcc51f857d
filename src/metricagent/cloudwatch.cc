/*
 * Start-up runs in a task of its own: it resolves the RDS host, tries credentials, metric list and
 * attributes once, and hands over to a long-running loop unless the host is unknown or the list is
 * empty. The loop passes ticks to a scheduler task, which feeds the statistics workers through a
 * channel, and to an optional enhanced-monitoring poller. They write into one shared pool, which
 * the loop samples and sends. Process-wide state behind three mutexes holds the cached lists, the
 * error logger and the enhanced-monitoring values. The attributes have to be read before the loop
 * starts its collectors, because it looks up the log stream once.
 */
#include "metricagent/cloudwatch.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "aws/identity.h"
#include "aws/metric_name.h"
#include "checkin/checkin.h"
#include "common/errlogger.h"
#include "common/prettyprint.h"
#include "log/log.h"
#include "metricagent/cw_enhanced_metrics.h"
#include "metricagent/robust.h"
#include "metricpool/metricpool.h"
#include "rt/fmt.h"
#include "rt/task.h"

namespace qx::metricagent {
namespace {

using features::ServiceState;
using features::ServiceStateSeverity;

constexpr char kCollectionTask[] = "GetCloudWatchMetrics";
constexpr int kStatsWorkers = 5;
constexpr uint32_t kListRetryTicks = 60;

// A failed page of a listing.
struct errCWListMetrics {
  // The cause as the client returned it. getCwPseudoErrCode looks through to it, so the logged
  // code is that of the cause and not of the wrapping text.
  rt::Error err;
  int page = 0;
};

// The process-wide state of the CloudWatch collectors.
struct State {
  std::mutex list_mu;  // held for a whole listing
  // Filled only after the last page of a listing has been read; callers get copies.
  std::map<host::AWSHostInfo, std::vector<aws::Metric>> lists;

  std::mutex err_mu;
  common::ErrLogger errs{"", std::chrono::hours(1), false};

  std::mutex em_mu;
  // In seconds as the instance reports it, kept even when it is out of range; an empty log_stream
  // is what marks the pair as unusable.
  int64_t monitoring_interval = 0;
  std::string log_stream;
};

// Never deleted, so a task that still runs while static objects are destroyed at exit can go on
// using the mutexes.
State& Global() {
  static State* s = new State;
  return *s;
}

// The logger is touched only with err_mu held, as the start-up task and the collection task both
// report to it.
void SetErr(const rt::Error& err) {
  std::lock_guard<std::mutex> l(Global().err_mu);
  Global().errs.Set(err);
}

// The listing loop calls this after each attempt, a successful one included, so the logger also
// gets to see the empty error.
void UpdateErr(const rt::Error& err) {
  std::lock_guard<std::mutex> l(Global().err_mu);
  Global().errs.Update(err);
}

// A string of blanks ends up empty: the first search gives npos, which erases everything, and in
// the second npos + 1 wraps to 0, a valid position in an empty string.
std::string Trim(std::string s) {
  const char* ws = " \t\r\n";
  s.erase(0, s.find_first_not_of(ws));
  s.erase(s.find_last_not_of(ws) + 1);
  return s;
}

std::string EngineText(const std::optional<std::string>& engine,
                       const std::optional<std::string>& version) {
  // Both parts are needed: "postgres" and "15.4" give "postgres 15.4", but an engine without a
  // version reads "unknown".
  if (!engine || !version) return "unknown";
  return Trim(*engine + " " + *version);
}

void LogHost(const host::AWSHostInfo& info) {
  if (info.Region.empty()) {
    log::Printf("RDS instance %s", info.Instance);
  } else {
    log::Printf("RDS instance %s at region %s", info.Instance, info.Region);
  }
}

// Offers a tick without waiting; a tick still unread is kept.
void Offer(const rt::Chan<polytick::Time>& ch, polytick::Time t) {
  // A nil channel stands for a collector that was not started, such as the enhanced-monitoring
  // poller when there is no log stream.
  if (!ch.IsNil()) ch.TrySend(t);
}

// One worker: takes metrics until the channel is closed and writes four gauges for the newest
// datapoint of each. A failed or empty answer leaves the pool untouched, and the worker goes on to
// the next metric.
void collectCloudWatchStats(std::shared_ptr<aws::CloudWatchAPI> cw,
                            std::shared_ptr<metricpool::Pool> pool, rt::Chan<aws::Metric> work,
                            aws::WallClock now) {
  for (;;) {
    std::optional<aws::Metric> m = work.Recv();
    if (!m) return;
    auto end = std::chrono::time_point_cast<std::chrono::seconds>(now());
    log::Debugf("fetching cloudwatch stats for %s", m->MetricName);
    // Asks for the last 600 seconds in periods of 60. Only the newest datapoint is used, but the
    // wide window still finds one that is published some minutes late.
    aws::GetMetricStatisticsInput in{
        *m, end - std::chrono::seconds(600), end, 60, {"SampleCount", "Sum", "Minimum", "Maximum"}};
    auto points = cw->GetMetricStatistics(in);
    if (!points.ok()) {
      log::Warnf("error fetching cloudwatch stats for %s, dimensions %s: %s", m->MetricName,
                 m->DimensionsString(), points.error());
      continue;
    }
    if (points->empty()) continue;
    auto zero = std::chrono::system_clock::time_point{};
    // CloudWatch does not promise datapoints in time order, so the newest has to be searched for.
    // One without a timestamp counts as the epoch and loses to one with a present-day time.
    const aws::Datapoint& newest = *std::max_element(
        points->begin(), points->end(), [&](const aws::Datapoint& a, const aws::Datapoint& b) {
          return a.Timestamp.value_or(zero) < b.Timestamp.value_or(zero);
        });
    // AWS/RDS and CPUUtilization, for example, give "aws.aws_rds.cpu_utilization." with the dot
    // that the four suffixes need.
    std::string prefix = aws::CwToQXMetricName("aws", m->Namespace, m->MetricName) + ".";
    // A statistic missing from the datapoint is written as 0, so the four gauges are always
    // updated together.
    pool->Update(prefix + "count", 'g', newest.SampleCount.value_or(0));
    pool->Update(prefix + "sum", 'g', newest.Sum.value_or(0));
    pool->Update(prefix + "min", 'g', newest.Minimum.value_or(0));
    pool->Update(prefix + "max", 'g', newest.Maximum.value_or(0));
  }
}

// On a tick that has reached `due`, hands the whole list to the workers. `due` starts at 0, so the
// first tick collects at once. The caller has already counted this task in `wg`; the workers are
// counted here.
void collectCloudWatchMetrics(std::shared_ptr<aws::CloudWatchAPI> cw,
                              std::shared_ptr<metricpool::Pool> pool, std::vector<aws::Metric> list,
                              rt::WaitGroup* wg, rt::Chan<polytick::Time> ticks, uint64_t host_id,
                              aws::WallClock now) {
  // Unbuffered, so Send waits for a free worker and a pass lasts until its last metric has been
  // taken.
  rt::Chan<aws::Metric> work(0);
  for (int i = 0; i < kStatsWorkers; ++i) {
    // Counted before the worker starts and while this task still holds its own count, so Wait
    // cannot see zero too early.
    wg->Add(1);
    rt::Go("collectCloudWatchStats", [cw, pool, work, wg, now] {
      collectCloudWatchStats(cw, pool, work, now);
      wg->Done();
    });
  }
  ts::Ts due = 0;
  for (;;) {
    std::optional<polytick::Time> t = ticks.Recv();
    if (!t) break;
    ts::Ts sec = ts::FromTime(*t);
    if (sec < due) continue;
    // Set from the tick before the pass begins, so slow fetches do not push the schedule back.
    due = nextCollection(sec, host_id);
    for (const aws::Metric& m : list) work.Send(m);
  }
  // Closing is what ends the workers' loops; without it their counts would keep Wait from
  // returning.
  work.Close();
  wg->Done();
}

}  // namespace

CloudWatchDeps DefaultCloudWatchDeps() {
  CloudWatchDeps d;
  auto chain = aws::NewDefaultCredentialChain();
  auto config = [chain](const host::AWSHostInfo& info) {
    aws::Config c;
    c.region = info.Region;
    c.credentials = chain;
    return c;
  };
  d.cloudwatch = [config](const host::AWSHostInfo& info) {
    return std::make_shared<aws::CloudWatch>(config(info));
  };
  d.rds = [config](const host::AWSHostInfo& info) {
    return std::make_shared<aws::RDS>(config(info));
  };
  d.logs = [config](const host::AWSHostInfo& info) {
    return std::make_shared<aws::CloudWatchLogs>(config(info));
  };
  // Only the outcome is passed on; the services get the chain itself through their config.
  d.credentials = [chain]() { return chain->Get().error(); };
  d.resolver = host::SystemResolver();
  d.now = aws::SystemClock();
  return d;
}

namespace {

// Fills what a caller left out with the real services.
CloudWatchDeps Complete(CloudWatchDeps d) {
  // The defaults are always built, but only empty members are taken from them, so a test can
  // replace one service and leave the rest.
  CloudWatchDeps def = DefaultCloudWatchDeps();
  if (!d.cloudwatch) d.cloudwatch = def.cloudwatch;
  if (!d.rds) d.rds = def.rds;
  if (!d.logs) d.logs = def.logs;
  if (!d.credentials) d.credentials = def.credentials;
  if (!d.resolver) d.resolver = def.resolver;
  if (!d.now) d.now = def.now;
  return d;
}

}  // namespace

std::string getCwPseudoErrCode(const rt::Error& err) {
  if (!err) return "";
  if (const aws::APIError* api = aws::AsAPIError(err)) return api->code;
  // The wrapper's own text would give one and the same code for different causes, so the search
  // starts again at the wrapped error. A page that failed with "RequestError: send request failed"
  // gives "RequestError".
  if (const errCWListMetrics* l = err.As<errCWListMetrics>()) return getCwPseudoErrCode(l->err);
  if (!err.code().empty()) return err.code();
  const std::string& text = err.message();
  // Without a colon find gives npos and the whole text becomes the code: "dial: refused" gives
  // "dial", "refused" stays as it is.
  return text.substr(0, text.find(':'));
}

rt::Error getCodedError(const rt::Error& err) {
  return common::NewCodedError(err, getCwPseudoErrCode(err));
}

rt::Result<std::vector<aws::Metric>> fetchCloudWatchMetricsList(aws::CloudWatchAPI& cw,
                                                                const host::AWSHostInfo& info) {
  State& s = Global();
  // Also held during the network calls, so a second caller waits and then finds the cached list
  // instead of listing again. A slow listing for one host therefore holds up those for other
  // hosts.
  std::lock_guard<std::mutex> l(s.list_mu);
  if (auto it = s.lists.find(info); it != s.lists.end()) return it->second;
  aws::ListMetricsInput in;
  in.Namespace = info.CwNamespace;
  in.Dimensions = {{info.Cluster ? "DBClusterIdentifier" : "DBInstanceIdentifier", info.Instance}};
  std::vector<aws::Metric> list;
  int page = 1;
  for (;; ++page) {
    log::Debugln("fetching cloudwatch metrics, page", page);
    auto out = cw.ListMetrics(in);
    if (!out.ok()) {
      std::string where = page == 1 ? "" : rt::Sprintf(", page %d", page);
      // Leaves before the list is stored: pages already read are dropped, and the next call starts
      // again at page 1.
      return rt::Error::WithDetail(
          rt::Sprintf("unable to read cloudwatch metrics%s: %s", where, out.error().message()),
          errCWListMetrics{out.error(), page});
    }
    for (aws::Metric& m : out->Metrics) list.push_back(std::move(m));
    // A page that hands back the token it was asked with would be asked
    // for again and again.
    if (out->NextToken.empty() || out->NextToken == in.NextToken) break;
    in.NextToken = out->NextToken;
  }
  std::stable_sort(list.begin(), list.end(), [](const aws::Metric& a, const aws::Metric& b) {
    return a.MetricName < b.MetricName;
  });
  std::string names;
  for (const aws::Metric& m : list) names += m.MetricName + " ";
  log::Printf("fetchCloudWatchMetricsList found %d metrics in %d pages for %v: %s", list.size(),
              page, info.String(), names);
  s.lists[info] = list;
  return list;
}

// Sends both variables together or none. After a failed call, an answer that is not exactly one
// instance, or a blank class, the stored enhanced-monitoring values also stay as they were.
void getRdsInstanceAttributes(aws::RDSAPI& rds, const std::string& id,
                              const rt::Chan<sendstuff::Vars>& vars) {
  auto res = rds.DescribeDBInstances(id);
  if (!res.ok() || res->size() != 1) {
    log::Warnf("DescribeDBInstances[%s] failed [res len %d]: %v", id, res.ok() ? res->size() : 0,
               res.error());
    return;
  }
  const aws::DBInstance& inst = (*res)[0];
  std::string type = Trim(inst.DBInstanceClass.value_or(""));
  if (type.empty()) {
    log::Warnf("DescribeDBInstances[%s] returned a nil or blank DBInstanceClass", id);
    return;
  }
  std::string engine = EngineText(inst.Engine, inst.EngineVersion);
  int64_t interval = 0;
  std::string stream;
  if (inst.EnhancedMonitoringResourceArn && inst.MonitoringInterval) {
    interval = *inst.MonitoringInterval;
    const std::string& arn = *inst.EnhancedMonitoringResourceArn;
    size_t at = arn.find("log-stream:");
    // The text must occur exactly once, so that it splits the ARN in two; 11 below is its length.
    // An ARN ending in "log-stream:db-ABCDEFGHIJKL" with interval 60 gives "db-ABCDEFGHIJKL", with
    // interval 120 an empty stream.
    bool two_parts =
        at != std::string::npos && arn.find("log-stream:", at + 1) == std::string::npos;
    if (interval >= 1 && interval <= 60 && two_parts) stream = Trim(arn.substr(at + 11));
  }
  {
    State& s = Global();
    std::lock_guard<std::mutex> l(s.em_mu);
    // Stored even when monitoring is off, which clears values from an earlier read. The lock is
    // released before Send, which may have to wait for a reader.
    s.monitoring_interval = interval;
    s.log_stream = stream;
  }
  std::string em = stream.empty() ? "OFF" : rt::Sprintf("ON [%d secs]", interval);
  vars.Send({{"awsRdsInstanceType", type}, {"awsRdsEnhancedMonitoring", em}});
  log::Printf("AWS RDS %s; instance type %s; enhanced monitoring %s", engine, type, em);
  log::Debugln("DBInstance:", common::PrettyPrintRaw(true, inst));
}

// Differs from the instance version in leaving the stored enhanced-monitoring values alone and
// always reporting OFF. A missing MultiAZ flag counts as false.
void getRdsClusterAttributes(aws::RDSAPI& rds, const std::string& id,
                             const rt::Chan<sendstuff::Vars>& vars) {
  auto res = rds.DescribeDBClusters(id);
  if (!res.ok() || res->size() != 1) {
    log::Warnf("DescribeDBClusters[%s] failed [res len %d]: %v", id, res.ok() ? res->size() : 0,
               res.error());
    return;
  }
  const aws::DBCluster& cl = (*res)[0];
  std::string engine = EngineText(cl.Engine, cl.EngineVersion);
  std::string type = cl.MultiAZ.value_or(false) ? "MultiAZ cluster" : "cluster";
  vars.Send({{"awsRdsInstanceType", type}, {"awsRdsEnhancedMonitoring", "OFF"}});
  log::Println("AWS RDS", engine, type);
  log::Debugln("DBCluster:", common::PrettyPrintRaw(true, cl));
}

// The poller is given this function itself and not a value, so it can read the interval anew while
// it runs.
int64_t EnhancedMonitoringInterval() {
  std::lock_guard<std::mutex> l(Global().em_mu);
  return Global().monitoring_interval;
}

std::string EnhancedMonitoringLogStream() {
  std::lock_guard<std::mutex> l(Global().em_mu);
  return Global().log_stream;
}

void ResetCloudWatchStateForTest() {
  State& s = Global();
  {
    std::lock_guard<std::mutex> l(s.list_mu);
    s.lists.clear();
  }
  std::lock_guard<std::mutex> l(s.em_mu);
  s.monitoring_interval = 0;
  s.log_stream.clear();
}

// Stops at the first failure of credentials or listing. A listing that succeeds fills the cache,
// so collection can start without a second one. Failed attribute reads are only logged and do not
// change the code.
std::pair<int, std::string> cloudWatchReachable(const host::AWSHostInfo& info,
                                                const rt::Chan<sendstuff::Vars>& vars,
                                                const CloudWatchDeps& deps) {
  std::string diag = aws::ExamineEnvVars();
  if (rt::Error err = deps.credentials()) {
    SetErr(getCodedError(err));
    return {1, "transient error trying to open EC2 session: " + Trim(err.message()) +
                   "\nEnv diagnostics: " + diag};
  }
  auto cw = deps.cloudwatch(info);
  auto list = fetchCloudWatchMetricsList(*cw, info);
  if (!list.ok()) {
    SetErr(getCodedError(list.error()));
    return {1, "transient error trying to list metrics: " + Trim(list.error().message()) +
                   "\nEnv diagnostics: " + diag};
  }
  if (list->empty()) return {2, "metrics list empty\nEnv diagnostics: " + diag};
  auto rds = deps.rds(info);
  if (info.Cluster) {
    getRdsClusterAttributes(*rds, info.Instance, vars);
  } else {
    getRdsInstanceAttributes(*rds, info.Instance, vars);
  }
  return {0, "Env diagnostics: " + diag};
}

ts::Ts nextCollection(ts::Ts now, uint64_t host_id) {
  // For 1700000000 Ceil gives 1700000040, Add 1700000060, and host 12345 adds 11 more: 1700000071.
  // A time already on the minute is not moved by Ceil. Only the low 32 bits of the host id count.
  return now.Ceil(60).Add(20).RandomlyWithinNext(40, static_cast<uint32_t>(host_id));
}

void GetCloudWatchMetrics(const rt::Chan<telemetry::Sample>& metrics, const host::AWSHostInfo& info,
                          const polytick::Subscriber& sub, const features::FeatureHandle& feature,
                          uint64_t host_id, const CloudWatchDeps& deps) {
  log::Println("starting cloudwatch routines");
  rt::WaitGroup wg;
  rt::Chan<polytick::Time> sched, enhanced;
  // Used on both ways out. Closing the channels ends the collectors, and the wait is needed
  // because they hold a pointer to the local `wg`.
  auto finish = [&] {
    if (!sched.IsNil()) sched.Close();
    if (!enhanced.IsNil()) enhanced.Close();
    wg.Wait();
    log::Println("cloudwatch routines have finished");
  };
  auto cw = deps.cloudwatch(info);
  rt::Chan<polytick::Time> ticks = sub.C();

  std::vector<aws::Metric> list;
  for (;;) {
    auto listed = fetchCloudWatchMetricsList(*cw, info);
    UpdateErr(getCodedError(listed.error()));
    if (listed.ok() && !listed->empty()) {
      list = std::move(*listed);
      break;
    }
    // Counts ticks instead of sleeping, so the end of the subscription is noticed during the wait.
    for (uint32_t i = 0; i < kListRetryTicks; ++i) {
      if (!ticks.Recv()) {
        finish();
        return;
      }
    }
  }

  auto pool = std::make_shared<metricpool::Pool>(
      metricpool::Config{host_id, std::chrono::seconds(360), deps.now});
  // The one slot lets Offer leave a tick without waiting; a collector coming back from a long pass
  // finds at most one old tick.
  sched = rt::Chan<polytick::Time>(1);
  wg.Add(1);
  rt::Go("collectCloudWatchMetrics", [cw, pool, list, w = &wg, sched, host_id, now = deps.now] {
    collectCloudWatchMetrics(cw, pool, list, w, sched, host_id, now);
  });
  if (std::string stream = EnhancedMonitoringLogStream(); !stream.empty()) {
    enhanced = rt::Chan<polytick::Time>(1);
    wg.Add(1);
    rt::Go("getEnhancedMetrics",
           [logs = deps.logs(info), stream, pool, w = &wg, enhanced, now = deps.now] {
             getEnhancedMetrics(logs, stream, EnhancedMonitoringInterval, pool, w, enhanced, now);
           });
  }
  for (;;) {
    std::optional<polytick::Time> t = ticks.Recv();
    if (!t) break;
    // Offer does not wait, so slow AWS calls do not hold up the samples: the pool is read on each
    // tick, whether or not a new pass has run.
    Offer(sched, *t);
    Offer(enhanced, *t);
    telemetry::Sample sample = pool->Sample();
    // Until the first gauges arrive nothing is sent, and the feature is not yet reported as Ok.
    if (!sample.Points || sample.Points->empty()) continue;
    sample.Timestamp = ts::FromTime(*t);
    metrics.Send(std::move(sample));
    if (feature) feature->SetState(ServiceState::kOk);
  }
  finish();
}

void MonitorCloudWatch(const std::string& enable_cloudwatch, const host::Credentials& creds,
                       polytick::Ticker ticker, uint64_t host_id,
                       rt::Chan<telemetry::Sample> metrics, rt::Chan<sendstuff::Vars> vars,
                       features::FeatureHandle feature, CloudWatchDeps deps) {
  // Given back on each way out of the task; on success only after the collection has its own
  // subscription, so the ticker is not without a subscriber in between.
  polytick::Subscriber init = ticker.DrySubscribe("CloudWatchInitialization");
  // The capture copies the arguments passed by reference, since the caller may have moved on
  // before the task reads them.
  rt::Go("CloudWatchInitialization", [=, deps = Complete(std::move(deps))] {
    // Only the exact text "true" counts. It turns a missing host from a quiet Unsupported into a
    // warning with a check-in error, and raises an empty metric list from warning to error.
    const bool forced = enable_cloudwatch == "true";
    auto info = host::GetRDSHostInfo(creds, deps.resolver);
    if (!info.ok()) {
      if (forced) {
        checkin::Update(kCollectionTask, checkin::kError, "");
        std::string msg =
            rt::Sprintf("CloudWatch enabled but failed to initialize: %v", info.error());
        log::Warnln(msg);
        if (feature)
          feature->SetStateExtra(ServiceState::kUnsupported, ServiceStateSeverity::kWarn, msg);
      } else if (feature) {
        feature->SetState(ServiceState::kUnsupported);
      }
      init.Unsubscribe();
      return;
    }
    LogHost(*info);
    auto [code, reason] = cloudWatchReachable(*info, vars, deps);
    if (code == 2) {
      if (forced) {
        checkin::Update(kCollectionTask, checkin::kError, "");
        std::string msg = "CloudWatch enabled but unreachable: " + reason;
        log::Warnln(msg);
        if (feature)
          feature->SetStateExtra(ServiceState::kFailed, ServiceStateSeverity::kError, msg);
      } else {
        checkin::Update(kCollectionTask, checkin::kWarn, "");
        std::string msg = "CloudWatch unreachable: " + reason;
        log::Println(msg);
        if (feature)
          feature->SetStateExtra(ServiceState::kFailed, ServiceStateSeverity::kWarn, msg);
      }
      init.Unsubscribe();
      return;
    }
    // A transient failure does not end start-up: the collection starts all the same and repeats
    // the listing itself.
    if (code == 1) {
      log::Warnln("CloudWatch non-fatal error, will keep retrying:", reason);
      if (feature) {
        feature->SetStateExtra(ServiceState::kTemporaryFailure, ServiceStateSeverity::kWarn,
                               reason);
      }
    } else {
      log::Println("CloudWatch connected;", reason);
    }
    polytick::Subscriber sub = ticker.Subscribe(kCollectionTask);
    GoRobust(kCollectionTask, [=, info = *info] {
      checkin::Update(kCollectionTask, checkin::kStarted, "");
      GetCloudWatchMetrics(metrics, info, sub, feature, host_id, deps);
      sub.Unsubscribe();
      checkin::Update(kCollectionTask, checkin::kExited, "");
    });
    init.Unsubscribe();
  });
}

}  // namespace qx::metricagent
