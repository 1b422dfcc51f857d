/*
 * Turns enhanced-monitoring documents from a log stream into gauges in a metric pool. The task
 * counts ticks down to its next poll, asks for a single event, checks its age and parses it, and a
 * separate pure function flattens the document into named values. The request's start time moves
 * past each event of acceptable age, so it carries the position in the stream from one poll to the
 * next.
 */
#include "metricagent/cw_enhanced_metrics.h"

#include <array>
#include <utility>

#include "aws/metric_name.h"
#include "core/ts/ts.h"
#include "log/log.h"
#include "sys/explogger/explogger.h"

namespace qx::metricagent {
namespace {

constexpr std::array<std::pair<const char*, const char*>, 8> kSections = {{
    {"cpuUtilization", "aws.aws_rds_os.cpu"},
    {"diskIO", "aws.aws_rds_os.diskio"},
    {"fileSys", "aws.aws_rds_os.filesys"},
    {"loadAverageMinute", "aws.aws_rds_os.loadavg"},
    {"memory", "aws.aws_rds_os.memory"},
    {"network", "aws.aws_rds_os.network"},
    {"swap", "aws.aws_rds_os.swap"},
    {"tasks", "aws.aws_rds_os.tasks"},
}};

// The type test must come first, because get<double> throws on a text or an object. Zero is
// usable.
bool Usable(const nlohmann::json& v) { return v.is_number() && v.get<double>() >= 0; }

}  // namespace

std::map<std::string, double> enhancedMetricsFromDocument(const nlohmann::json& doc) {
  std::map<std::string, double> out;
  if (!doc.is_object()) return out;
  for (const auto& [member, prefix] : kSections) {
    auto it = doc.find(member);
    if (it == doc.end()) continue;
    if (it->is_object()) {
      for (const auto& [key, v] : it->items()) {
        if (Usable(v)) out[aws::CwToQXMetricName(prefix, "", key)] = v.get<double>();
      }
    } else if (it->is_array()) {
      for (const nlohmann::json& element : *it) {
        if (!element.is_object()) continue;
        for (const auto& [key, v] : element.items()) {
          if (!Usable(v)) continue;
          std::string name = aws::CwToQXMetricName(prefix, "", key);
          // Percentages of separate devices cannot be added: two disks at 40 and 50 would report
          // 90.
          if (name.find("percent") != std::string::npos) continue;
          // A new entry starts at zero, so interfaces with 100 and 50 for the same member give
          // 150.
          out[name] += v.get<double>();
        }
      }
    }
  }
  return out;
}

void getEnhancedMetrics(std::shared_ptr<aws::LogsAPI> logs, const std::string& log_stream,
                        std::function<int64_t()> interval, std::shared_ptr<metricpool::Pool> pool,
                        rt::WaitGroup* wg, rt::Chan<polytick::Time> ticks, aws::WallClock now) {
  if (!now) now = aws::SystemClock();
  explogger::expLoggerState errs(
      10, [](const std::string& prefix, const rt::Error& e) { log::Warnln(prefix, e); },
      "CW/GetLogEvents:");
  static const rt::Error kFuture = rt::Error::New("remote timestamp in the future");
  static const rt::Error kPast = rt::Error::New("remote timestamp in the past");
  static const rt::Error kEmpty = rt::Error::New("empty payload");

  aws::GetLogEventsInput req;
  req.LogGroupName = "RDSOSMetrics";
  req.LogStreamName = log_stream;
  req.StartTime = static_cast<int64_t>(ts::FromTime(now())) * 1000;
  req.StartFromHead = false;
  req.Limit = 1;

  bool produced = true;
  // An interval of 60 skips 59 ticks and polls on the 60th.
  int64_t countdown = interval() - 1;
  auto poll = [&](polytick::Time t) {
    auto events = logs->GetLogEvents(req);
    if (!errs.VerifyNoError(t, events.error())) return;
    if (events->empty()) {
      // The first empty answer after a productive poll makes the very next tick poll again, in
      // case the document is just late. Further empty answers wait the full interval.
      if (produced) countdown = 0;
      produced = false;
      return;
    }
    if (events->size() > 1) return;
    const aws::LogEvent& ev = (*events)[0];
    if (!ev.Message || ev.Message->empty() || !ev.Timestamp) return;
    uint32_t event_sec = static_cast<uint32_t>(*ev.Timestamp / 1000);
    uint32_t now_sec = ts::FromTime(now());
    if (event_sec > now_sec) {
      errs.VerifyNoError(t, kFuture);
      return;
    }
    // With the clock at 1000, an event from 820 is still accepted and one from 819 is refused.
    if (event_sec < now_sec - 180) {
      errs.VerifyNoError(t, kPast);
      return;
    }
    // Advances by one millisecond so the same event is not fetched again. This happens before
    // parsing, so a malformed document is skipped rather than read on every poll.
    req.StartTime = *ev.Timestamp + 1;
    nlohmann::json doc = nlohmann::json::parse(*ev.Message, nullptr, false);
    if (doc.is_discarded()) {
      errs.VerifyNoError(t, rt::Error::New("invalid JSON in the enhanced-monitoring document"));
      return;
    }
    if (doc.is_null() || doc.empty()) {
      errs.VerifyNoError(t, kEmpty);
      return;
    }
    errs.VerifyNoError(t, rt::Error());
    std::map<std::string, double> gauges = enhancedMetricsFromDocument(doc);
    produced = !gauges.empty();
    for (const auto& [name, value] : gauges) pool->Update(name, 'g', value);
  };

  for (;;) {
    std::optional<polytick::Time> t = ticks.Recv();
    if (!t) break;
    if (countdown > 0) {
      --countdown;
      continue;
    }
    // Must be set before the poll, which may lower it to zero for an early retry.
    countdown = interval() - 1;
    poll(*t);
  }
  wg->Done();
}

}  // namespace qx::metricagent
