/*
 * Reports two kinds of server facts: a logging setting, repeated on a tick count, and the versions
 * of available extensions, sent as one batch per call. The two functions share no state.
 */
#include "qx_pgsql_metrics/serverfacts.h"

#include <optional>
#include <string>

#include "core/telemetry/scrub.h"
#include "log/log.h"
#include "metricagent/prefix.h"
#include "qx_pgsql_metrics/process_values.h"

namespace qx::main {

namespace {

constexpr int kFactEvery = 60;  // ticks

std::string_view TrimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

}  // namespace

// Acts on each 60th tick, so the first report comes after 60 ticks and not at the start. A zero
// setting is not reported, though the check-in is still made. TrySend keeps a full channel from
// blocking the loop.
void sendServerInfo(const rt::Chan<common::MetricAgentData>& server_info,
                    const rt::Chan<polytick::Time>& ticks, checkin::State& state) {
  if (server_info.IsNil()) return;
  int count = 0;
  while (ticks.Recv()) {
    if (++count < kFactEvery) continue;
    count = 0;
    state.Ok();
    const uint64_t ms = LogMinDurationStatement().Get();
    if (ms > 0) {
      server_info.TrySend(common::MetricAgentData{
          common::MetricAgentDataVariable, "log_min_duration_statement", std::to_string(ms)});
    }
  }
}

// All or nothing: an error while reading or closing returns before the send, so a partial list is
// never passed on.
void sendExtVersions(dbcontrol::DB& db, const rt::Chan<sendstuff::Vars>& vars) {
  auto rows = db.Query(metricagent::SQLCommentPrefix() +
                       "SELECT name, default_version FROM pg_available_extensions");
  if (!rows.ok()) {
    log::Warnln("sendExtVersions query failed:", rows.error());
    return;
  }
  sendstuff::Vars found;
  while (rows->Next()) {
    std::optional<std::string> name, version;
    if (rt::Error err = rows->Scan(name, version)) {
      log::Warnln("sendExtVersions fetch failed:", err);
      return;
    }
    // Either column may be NULL, and such a row is skipped instead of ending the read.
    if (!name || !version) continue;
    const std::string clean = telemetry::ScrubMetricNameComponent(TrimBlanks(*name));
    const std::string_view v = TrimBlanks(*version);
    if (clean.empty() || v.empty()) continue;
    found["extensions|" + clean + "|version"] = std::string(v);
  }
  // Err() is asked only when Close() succeeded, so the first error is the one logged.
  if (rt::Error err = rows->Close(); err || (err = rows->Err())) {
    log::Warnln("sendExtVersions close failed:", err);
    return;
  }
  if (found.empty()) {
    log::Println("no extensions found");
    return;
  }
  log::Println("found", found.size(), "extensions");
  vars.Send(std::move(found));
}

}  // namespace qx::main
