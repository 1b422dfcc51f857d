// Server facts sent to the query-capture agent over the local link, and the
// link function that sends them.
//
// On the wire each connection carries a gob stream of MetricAgentData
// records {Type uint, Name string, Value string}; the type definition goes
// first, once per connection, as Go's encoder writes it.
#ifndef QX_COMMON_METRIC_AGENT_DATA_H_
#define QX_COMMON_METRIC_AGENT_DATA_H_

#include <cstdint>
#include <string>

#include "common/link.h"
#include "gob/encoder.h"
#include "rt/chan.h"

namespace qx::common {

enum MetricAgentDataType : uint8_t {
  // A server setting: its name and current value as text.
  MetricAgentDataVariable = 1,
};

struct MetricAgentData {
  MetricAgentDataType Type = MetricAgentDataVariable;
  std::string Name;
  std::string Value;
};

// Appends the gob messages of d to *out (the type definition the first time
// this encoder is used).
void EncodeMetricAgentData(gob::Encoder& enc, const MetricAgentData& d, std::string* out);

// The link function that writes the records of ch to each connection, each
// with a fresh stream. It returns CommFuncRestart on the restart signal or a
// failed write (the record is then lost), and CommFuncExit once ch is closed.
// Records stay in ch while no peer is connected.
CommFunc GetMetricAgentDataSenderFunc(rt::Chan<MetricAgentData> ch);

}  // namespace qx::common

#endif  // QX_COMMON_METRIC_AGENT_DATA_H_
