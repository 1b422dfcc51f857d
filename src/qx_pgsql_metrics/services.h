// What the entry calls of the collectors that other parts of the agent
// provide and that this build does not contain yet: statement metrics
// and activity sampling, the slow-log readers and cloud metrics. Declared
// here so that the entry's wiring
// has one place to name them; the entry starts none of them until their
// definitions exist, and claims none of their features as working.
#ifndef QX_MAIN_SERVICES_H_
#define QX_MAIN_SERVICES_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "api_client/records.h"
#include "checkin/checkin.h"
#include "core/polytick/polytick.h"
#include "core/telemetry/sample.h"
#include "qx_pgsql_metrics/fault_observation.h"
#include "rt/chan.h"
#include "rt/duration.h"

namespace qx::dbcontrol {
class DB;
}
namespace qx::queries {
class DigestQueue;
}

namespace qx::main {

using MetricChan = rt::Chan<telemetry::Sample>;
using EventChan = rt::Chan<api_client::Event>;
using TickChan = rt::Chan<polytick::Time>;
using ObservationChan = rt::Chan<faultObservation>;
using QuerySampleChan = rt::Chan<std::shared_ptr<api_client::QuerySample>>;
using CredentialMap = std::map<std::string, std::string>;

// What a standard role cannot do; the table by role is the entry's.
struct roleCapabilitiesType;

// Statement metrics and activity sampling (off-host).
void GetQueryMetrics(const MetricChan& metrics,
                     const std::shared_ptr<queries::DigestQueue>& digests, const TickChan& ticks,
                     std::shared_ptr<dbcontrol::DB> own, int optimization, rt::Duration sleep_time,
                     int64_t max_query_slots, const std::shared_ptr<checkin::State>& state);


}  // namespace qx::main

#endif  // QX_MAIN_SERVICES_H_
