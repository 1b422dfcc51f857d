// Feature states: named capabilities of the agent that the backend shows
// with a state, a severity and a short explanation.
//
// Code anywhere sets a feature's state; a check-in handle can drive one
// through MirrorCheckin. One publishing loop sends the full list when
// something changed since the last successful publish: first at least 15 s
// after start, then checking every 15 s, letting a burst of changes settle
// for 3 s, and retrying a failed publish after 37 s.
//
// One features mutex guards everything here. The mirror listener runs under
// the check-in handle's lock and takes the features mutex inside it; this
// package never calls back into check-ins.
#ifndef QX_FEATURES_FEATURES_H_
#define QX_FEATURES_FEATURES_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api_client/records.h"
#include "checkin/checkin.h"
#include "core/ts/ts.h"
#include "rt/chan.h"
#include "rt/error.h"

namespace qx::features {

enum class ServiceState : uint8_t {
  kUninitialized = 1,
  kUnsupported = 2,
  kDisabled = 3,
  kInitializing = 4,
  kCancelled = 5,
  kOk = 6,
  kSetupRequired = 7,
  kTemporaryFailure = 8,
  kFailed = 9,
};
// "Uninitialized" ... "Failed"; "?" for any other value.
std::string String(ServiceState s);

enum class ServiceStateSeverity : uint8_t { kDefault = 0, kInfo = 1, kWarn = 2, kError = 3 };
// "info", "warn", "error"; "?" for any other value (0 included).
std::string String(ServiceStateSeverity s);

// The backend's feature publishing call (the agents service implements it).
class ApiClient {
 public:
  virtual ~ApiClient() = default;
  virtual rt::Error PublishFeatures(uint64_t host, std::string_view agent,
                                    const std::vector<api_client::AgentFeature>& features) = 0;
};

class Feature;
using FeatureHandle = std::shared_ptr<Feature>;

// Registers (or replaces) a feature in state Uninitialized.
FeatureHandle Register(std::string_view name, std::string_view description);

// A registered feature. Setters panic with "invalid state" for a state
// outside 2..9 (1..9 for OverrideOkState) or a severity above 3, and
// SetAttribute with "blank attributes not allowed" for an empty key.
class Feature : public std::enable_shared_from_this<Feature> {
 public:
  void SetState(ServiceState s);
  void SetStateExtra(ServiceState s, ServiceStateSeverity sev, std::string_view extra);
  void SetStateIf(ServiceState expected, ServiceState s, ServiceStateSeverity sev,
                  std::string_view extra);
  void SetStateIfNot(ServiceState unexpected, ServiceState s, ServiceStateSeverity sev,
                     std::string_view extra);
  // Replaces what a later SetState(kOk) stores; kUninitialized removes it.
  void OverrideOkState(ServiceState s, ServiceStateSeverity sev, std::string_view extra);
  void SetAttribute(std::string_view key, std::string_view value);
  // Translates every status the handle stores into a state of this feature.
  // With `keep_setup_required`, a SetupRequired state set by someone else
  // stays in place: the task's own reports cannot tell that it works.
  void MirrorCheckin(const std::shared_ptr<checkin::State>& state,
                     bool keep_setup_required = false);

  std::string name() const { return name_; }
  ServiceState state() const;
  ServiceStateSeverity severity() const;
  std::string extra() const;

  Feature(std::string name, std::string description);

 private:
  friend std::vector<api_client::AgentFeature> Snapshot();
  friend FeatureHandle Register(std::string_view name, std::string_view description);
  void SetLocked(ServiceState s, ServiceStateSeverity sev, std::string_view extra);

  const std::string name_;
  const std::string description_;
  ServiceState state_ = ServiceState::kUninitialized;
  ServiceStateSeverity severity_ = ServiceStateSeverity::kDefault;
  std::string extra_;
  ServiceState ok_state_ = ServiceState::kUninitialized;
  ServiceStateSeverity ok_severity_ = ServiceStateSeverity::kDefault;
  std::string ok_extra_;
  std::map<std::string, std::string> attributes_;
  ts::Ts last_ts_;
};

// The publishing loop; `client` may be null (the list is logged, never
// sent). Returns when `ticks` closes.
void SendLoop(std::string_view agent_name, uint64_t host, ApiClient* client,
              const rt::Chan<ts::TimePoint>& ticks);

// Replaces the clock the package reads (ts::Now by default); for tests.
void SetClock(std::function<ts::Ts()> clock);

namespace testing {
void Reset();
bool Changed();
void ClearChanged();
}  // namespace testing

}  // namespace qx::features

#endif  // QX_FEATURES_FEATURES_H_
