/*
 * Reads the server's transaction id on the first tick and on the ticks that fall on this host's
 * own second, and resends the last value read on the others. The first read decides whether the
 * task goes on: if it fails the collector returns, while a later failure costs that tick its
 * sample and leaves the held value for the next.
 */
#include "qx_pgsql_metrics/txid.h"

#include <optional>

#include "dbagent/options.h"
#include "log/log.h"
#include "metricagent/prefix.h"

namespace qx::main {

namespace {

telemetry::Sample TxIdSample(uint64_t host, ts::Ts t, uint32_t txid) {
  // A fresh sample each time: one already sent belongs to its receiver.
  telemetry::Sample s = telemetry::NewSample();
  s.Host = host;
  s.Timestamp = t;
  s.Add("pgsql.status.txid", static_cast<double>(txid), telemetry::kGauge);
  return s;
}

}  // namespace

void getTxId(const rt::Chan<telemetry::Sample>& metrics, const rt::Chan<polytick::Time>& ticks,
             dbcontrol::DB& db, checkin::State& state) {
  const std::string statement = metricagent::SQLCommentPrefix() + "SELECT txid_current()";
  const uint64_t host = dbagent::GlobalOptions().host_id;
  std::optional<uint32_t> last;
  while (auto tick = ticks.Recv()) {
    const ts::Ts t = ts::FromTime(*tick);
    const ts::Ts due = t.RandomlyWithin(60, static_cast<uint32_t>(host));
    // With no value held yet there is nothing to repeat, so the first tick reads whatever its
    // second.
    if (t != due && last) {
      metrics.Send(TxIdSample(host, t, *last));
      continue;
    }
    uint64_t txid = 0;
    if (rt::Error err = db.QueryRow(statement).Scan(txid)) {
      if (!last) {
        log::Println("Getting TXID unsupported:", err);
        return;
      }
      state.Error("");
      log::Warnln("Getting TXID failed:", err);
      continue;
    }
    state.Ok();
    // A 64-bit id of 4294967301 (2^32 + 5) is kept as 5.
    last = static_cast<uint32_t>(txid);  // the low 32 bits, as the aggregator's gauge has them
    metrics.Send(TxIdSample(host, t, *last));
  }
}

}  // namespace qx::main
