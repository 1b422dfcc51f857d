/*
 * Moves server facts from a channel to a link connection as gob records, one write per record,
 * until the connection is dropped, a write fails or the channel closes.
 */
#include "common/metric_agent_data.h"

#include <optional>

#include "log/log.h"
#include "rt/select.h"

namespace qx::common {
namespace {

const gob::StructType& MetricAgentDataGobType() {
  static const gob::StructType t{
      "MetricAgentData", {{"Type", gob::kUint}, {"Name", gob::kString}, {"Value", gob::kString}}};
  return t;
}

}  // namespace

void EncodeMetricAgentData(gob::Encoder& enc, const MetricAgentData& d, std::string* out) {
  gob::StructWriter w;
  // The numbers are positions in the field list of MetricAgentDataGobType; the two must change
  // together.
  w.Uint(0, d.Type);
  w.String(1, d.Name);
  w.String(2, d.Value);
  enc.Encode(MetricAgentDataGobType(), w, out);
}

CommFunc GetMetricAgentDataSenderFunc(rt::Chan<MetricAgentData> ch) {
  return [ch](const std::shared_ptr<Conn>& conn, rt::Chan<bool> restart) -> CommFuncExitcode {
    // Local to each call, so every connection starts a new stream with its own type definition.
    gob::Encoder enc;
    for (;;) {
      // A connection being dropped takes no more records: they would only
      // be lost on it.
      if (restart.TryRecv().status == rt::RecvStatus::kClosed) return CommFuncRestart;
      bool restarted = false;
      std::optional<MetricAgentData> rec;
      rt::Select()
          .Recv(restart, [&](std::optional<bool>) { restarted = true; })
          .Recv(ch, [&](std::optional<MetricAgentData> v) { rec = std::move(v); })
          .Wait();
      if (restarted) return CommFuncRestart;
      // With no restart seen, an empty rec can only mean that ch was closed.
      if (!rec) return CommFuncExit;
      std::string bytes;
      EncodeMetricAgentData(enc, *rec, &bytes);
      if (rt::Error err = conn->Write(bytes)) {
        log::Warnln("error encoding attr:", err);
        return CommFuncRestart;
      }
    }
  };
}

}  // namespace qx::common
