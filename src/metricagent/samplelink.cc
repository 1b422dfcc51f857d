/*
 * Opens the local link and moves the query samples that arrive on it into the sample channel.
 * ConnectToSniffer hands the link its path, a runner and the connection functions.
 * QuerySampleReaderFunc wraps the reader as one such function, and handleSampleConn then decodes
 * records one by one until the decoder reports an error. Progress shows only through check-in
 * updates and the log, since nothing is returned to the sender.
 */
#include "metricagent/samplelink.h"

#include <utility>

#include "checkin/checkin.h"
#include "common/query_sample_gob.h"
#include "dbagent/options.h"
#include "log/log.h"
#include "metricagent/options.h"
#include "metricagent/robust.h"
#include "rt/fmt.h"

namespace qx::metricagent {
namespace {

void Record(std::string_view status) { checkin::Update(kCollectQuerySamples, status, ""); }

}  // namespace

void handleSampleConn(const std::shared_ptr<common::Conn>& conn, const QuerySampleChan& out,
                      bool disable_sampling) {
  common::QuerySampleDecoder dec(conn);
  int64_t discarded = 0;
  for (;;) {
    // Each record gets a sample of its own, because a queued one belongs to whoever receives it.
    auto s = std::make_shared<api_client::QuerySample>();
    if (rt::Error err = dec.Decode(s.get())) {
      Record(checkin::kError);
      log::Warnln("error reading sample:", err);
      return;
    }
    // Records are still decoded with sampling off, which keeps the stream moving and the check-in
    // at OK.
    if (disable_sampling) {
      Record(checkin::kOK);
      continue;
    }
    if (out.TrySend(std::move(s))) {
      Record(checkin::kOK);
      if (discarded != 0) {
        log::Println("collectQuerySamples: queued sample successfully after discarding", discarded);
        discarded = 0;
      }
    } else {
      Record(checkin::kError);
      // Only the first drop of a run is logged. Three drops and then a success give this one
      // warning, then the line above with the count 3.
      if (discarded == 0) log::Warnln("collectQuerySamples: cannot queue sample");
      ++discarded;
    }
  }
}

void CollectQuerySamples(const std::shared_ptr<common::Conn>& conn, const QuerySampleChan& out) {
  Record(checkin::kStarted);
  handleSampleConn(conn, out, GlobalOptions().disable_sampling);
  // A decode error is the one way out of the loop, so "Exited" replaces an "Error" even when the
  // peer simply closed.
  Record(checkin::kExited);
}

common::CommFunc QuerySampleReaderFunc(QuerySampleChan out) {
  return [out = std::move(out)](const std::shared_ptr<common::Conn>& conn, rt::Chan<bool>) {
    CollectQuerySamples(conn, out);
    return common::CommFuncRestart;
  };
}

std::string SnifferSocketPath(std::string_view run_dir, std::string_view agent_name,
                              uint64_t host_id) {
  std::string path(run_dir);
  // Run dir "/var/run/quorlax", agent "qx-pgsql-metrics" and host id 7 give
  // "/var/run/quorlax/qx-pgsql-metrics_7/ipc". An empty run dir gives a relative path.
  if (!path.empty() && path.back() != '/') path += '/';
  return path + rt::Sprintf("%s_%d", agent_name, host_id) + "/ipc";
}

common::LinkChannels ConnectToSniffer(std::string_view agent_name,
                                      std::vector<common::CommFunc> funcs) {
  std::string path =
      SnifferSocketPath(GlobalOptions().run_dir, agent_name, dbagent::GlobalOptions().host_id);
  common::Runner runner = [](std::function<void()> body) {
    GoRobust(kConnectToSniffer, std::move(body));
  };
  common::CheckinFunc record = [](std::string_view name, std::string_view status) {
    checkin::Update(name, status, "");
  };
  return common::ConnectAgents(std::move(path), kConnectToSniffer, std::move(runner),
                               std::move(funcs), std::move(record));
}

}  // namespace qx::metricagent
