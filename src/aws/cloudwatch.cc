/*
 * Turns typed requests for metrics and log events into AWS calls, and the replies back into plain
 * structs. The two metric operations flatten their input into query parameters, send it with
 * CallQuery and walk the XML result; the log operation builds a JSON body for CallJSON and checks
 * the type of what it reads. A failed call returns its error before any parsing, while a missing
 * or empty list gives an empty result and no error.
 */
#include "aws/cloudwatch.h"

#include "aws/json_protocol.h"
#include "aws/query.h"
#include "aws/xml_read.h"

namespace qx::aws {
namespace {

// Numbers the entries from 1, as the Query protocol expects: the first dimension becomes
// Dimensions.member.1.Name and Dimensions.member.1.Value. An empty list adds no parameters.
void AddDimensions(QueryParams* p, const std::vector<Dimension>& dims) {
  for (size_t i = 0; i < dims.size(); ++i) {
    std::string base = "Dimensions.member." + std::to_string(i + 1);
    p->emplace_back(base + ".Name", dims[i].Name);
    p->emplace_back(base + ".Value", dims[i].Value);
  }
}

}  // namespace

std::string Metric::DimensionsString() const {
  std::string s = "[";
  for (size_t i = 0; i < Dimensions.size(); ++i) {
    if (i > 0) s += " ";
    s += "{Name: " + Dimensions[i].Name + ", Value: " + Dimensions[i].Value + "}";
  }
  return s + "]";
}

rt::Result<ListMetricsOutput> CloudWatch::ListMetrics(const ListMetricsInput& in) {
  QueryParams p{{"Namespace", in.Namespace}};
  AddDimensions(&p, in.Dimensions);
  // Left out when empty, so a first request carries no token; for a later page the caller passes
  // back the NextToken of the previous output.
  if (!in.NextToken.empty()) p.emplace_back("NextToken", in.NextToken);
  auto reply = CallQuery(client_, "ListMetrics", p);
  if (!reply.ok()) return reply.error();
  ListMetricsOutput out;
  for (pugi::xml_node n : reply->result.child("Metrics").children("member")) {
    Metric m;
    m.Namespace = n.child_value("Namespace");
    m.MetricName = n.child_value("MetricName");
    for (pugi::xml_node d : n.child("Dimensions").children("member")) {
      m.Dimensions.push_back({d.child_value("Name"), d.child_value("Value")});
    }
    out.Metrics.push_back(std::move(m));
  }
  // child_value gives "" for a missing element, so an empty NextToken tells the caller that there
  // is no further page.
  out.NextToken = reply->result.child_value("NextToken");
  return out;
}

rt::Result<std::vector<Datapoint>> CloudWatch::GetMetricStatistics(
    const GetMetricStatisticsInput& in) {
  QueryParams p{{"Namespace", in.metric.Namespace}, {"MetricName", in.metric.MetricName}};
  AddDimensions(&p, in.metric.Dimensions);
  p.emplace_back("StartTime", FormatISO8601(in.StartTime));
  p.emplace_back("EndTime", FormatISO8601(in.EndTime));
  p.emplace_back("Period", std::to_string(in.Period));
  AddMemberList(&p, "Statistics", in.Statistics);
  auto reply = CallQuery(client_, "GetMetricStatistics", p);
  if (!reply.ok()) return reply.error();
  std::vector<Datapoint> out;
  // pugixml returns a null node for a missing child, so a reply without Datapoints runs the loop
  // zero times. Entries keep the reply's order; nothing here sorts them by time.
  for (pugi::xml_node n : reply->result.child("Datapoints").children("member")) {
    out.push_back({XMLTime(n, "Timestamp"), XMLDouble(n, "SampleCount"), XMLDouble(n, "Sum"),
                   XMLDouble(n, "Minimum"), XMLDouble(n, "Maximum")});
  }
  return out;
}

rt::Result<std::vector<LogEvent>> CloudWatchLogs::GetLogEvents(const GetLogEventsInput& in) {
  nlohmann::json req = {{"logGroupName", in.LogGroupName},
                        {"logStreamName", in.LogStreamName},
                        {"startTime", in.StartTime},
                        {"startFromHead", in.StartFromHead},
                        {"limit", in.Limit}};
  auto reply = CallJSON(client_, "GetLogEvents", req);
  if (!reply.ok()) return reply.error();
  std::vector<LogEvent> out;
  const nlohmann::json& j = *reply;
  auto events = j.is_object() ? j.find("events") : j.end();
  if (events == j.end() || !events->is_array()) return out;
  for (const nlohmann::json& e : *events) {
    if (!e.is_object()) continue;
    LogEvent ev;
    // get<std::string>() throws on another JSON type, so the type is tested first. A null or
    // numeric message leaves Message unset, and the event is still returned.
    if (auto m = e.find("message"); m != e.end() && m->is_string()) {
      ev.Message = m->get<std::string>();
    }
    if (auto t = e.find("timestamp"); t != e.end() && t->is_number_integer()) {
      ev.Timestamp = t->get<int64_t>();
    }
    out.push_back(std::move(ev));
  }
  return out;
}

}  // namespace qx::aws
