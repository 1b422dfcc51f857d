/*
 * Turns one kind of query failure, a server out of connection slots, into a warning event for the
 * backend and lets other errors pass silently.
 */
#include "qx_pgsql_metrics/query_err.h"

#include "core/ts/ts.h"
#include "core/uuid/uuid.h"
#include "dbagent/options.h"
#include "dbcontrol/pq/error.h"
#include "eventreporter/eventreporter.h"
#include "log/log.h"

namespace qx::main {

namespace {
constexpr std::string_view kTooManyConnections = "53300";
}  // namespace

void handleQueryErr(const rt::Error& err, const rt::Chan<api_client::Event>& events) {
  if (events.IsNil() || !err) return;
  // The server-error test runs first, so a SQLSTATE is read only from errors the server itself
  // reported.
  if (!pq::IsServerError(err) || pq::SQLState(err) != kTooManyConnections) return;
  api_client::Event e;
  e.Start = ts::Now();
  e.UUID = uuid::Rand();
  e.Host = dbagent::GlobalOptions().host_id;
  e.Type = kNoConnectionsEventType;
  e.Level = "warn";
  e.Message =
      "Not enough connections remaining in server to query for status metrics. Metrics will not "
      "be collected until connections become available or the maximum number available is "
      "increased.";
  // The offer does not wait: a collector in trouble must not also hang on a full event channel.
  if (!eventreporter::SendEvent(events, std::move(e))) {
    log::Warnln("unable to send event to events channel");
  }
}

}  // namespace qx::main
