/*
 * Holds a process-wide table of features and turns changes to them into publishes. Setters and
 * attribute writes update a feature under the registry mutex and raise one shared `changed` flag.
 * SendLoop looks at that flag when a tick reaches its next check time, copies the table with
 * Snapshot and compares the copy with the last list the client accepted. The flag is a hint that
 * something was touched; the comparison decides whether anything goes out. The mutex is released
 * before the publish call, so a slow backend does not block setters.
 */
#include "features/features.h"

#include <mutex>

#include "log/log.h"
#include "rt/fmt.h"
#include "rt/panic.h"

namespace qx::features {

namespace {

// `mu` guards the other members here and also the mutable fields of each Feature, which has no
// lock of its own. The clock is called with `mu` held, so it must not call back into this package.
struct Registry {
  std::mutex mu;
  std::map<std::string, FeatureHandle, std::less<>> features;
  bool changed = false;
  std::function<ts::Ts()> clock = [] { return ts::Now(); };
};

Registry& R() {
  static Registry* r = new Registry;  // process-wide; tasks use it until exit
  return *r;
}

// Fills in the severity when a caller passes kDefault. States not listed, such as kDisabled and
// kCancelled, count as informational.
ServiceStateSeverity DefaultSeverity(ServiceState s) {
  switch (s) {
    case ServiceState::kSetupRequired:
    case ServiceState::kTemporaryFailure:
      return ServiceStateSeverity::kWarn;
    case ServiceState::kFailed:
      return ServiceStateSeverity::kError;
    default:
      return ServiceStateSeverity::kInfo;
  }
}

bool SameAttributes(const std::map<std::string, std::string>& a,
                    const std::map<std::string, std::string>& b) {
  // Equal sizes make the one-way walk enough: with {k:v} against {k:v, m:w} every key of `a` would
  // match although `b` holds more.
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end() || it->second != v) return false;
  }
  return true;
}

// The list as source-like text for the log: one record per feature.
std::string GoSyntax(const std::vector<api_client::AgentFeature>& list) {
  std::string out = "[]api_client.AgentFeature{";
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& f = list[i];
    if (i > 0) out += ", ";
    out += rt::Sprintf(
        "api_client.AgentFeature{Name:%q, Description:%q, State:%q, Severity:%q, StateExtra:%q, "
        "Attributes:%v, "
        "Ts:0x%x}",
        f.Name, f.Description, f.State, f.Severity, f.StateExtra, f.Attributes,
        static_cast<uint32_t>(f.Ts));
  }
  return out + "}";
}

// A null `last` means the name was not in the last accepted list. Ts is not compared, so setting
// the same state again, which only moves the timestamp, causes no publish.
bool Differs(const api_client::AgentFeature& now, const api_client::AgentFeature* last) {
  return last == nullptr || now.State != last->State || now.Severity != last->Severity ||
         now.StateExtra != last->StateExtra || !SameAttributes(now.Attributes, last->Attributes);
}

}  // namespace

std::string String(ServiceState s) {
  switch (s) {
    case ServiceState::kUninitialized:
      return "Uninitialized";
    case ServiceState::kUnsupported:
      return "Unsupported";
    case ServiceState::kDisabled:
      return "Disabled";
    case ServiceState::kInitializing:
      return "Initializing";
    case ServiceState::kCancelled:
      return "Cancelled";
    case ServiceState::kOk:
      return "Ok";
    case ServiceState::kSetupRequired:
      return "SetupRequired";
    case ServiceState::kTemporaryFailure:
      return "TemporaryFailure";
    case ServiceState::kFailed:
      return "Failed";
  }
  return "?";
}

std::string String(ServiceStateSeverity s) {
  switch (s) {
    case ServiceStateSeverity::kInfo:
      return "info";
    case ServiceStateSeverity::kWarn:
      return "warn";
    case ServiceStateSeverity::kError:
      return "error";
    default:
      return "?";
  }
}

// Registering a name again puts a new object in the table. Holders of the old handle can still set
// it, and that still raises `changed`, but Snapshot no longer sees it.
FeatureHandle Register(std::string_view name, std::string_view description) {
  auto f = std::make_shared<Feature>(std::string(name), std::string(description));
  Registry& r = R();
  std::lock_guard<std::mutex> l(r.mu);
  f->last_ts_ = r.clock();
  r.features[std::string(name)] = f;
  r.changed = true;
  return f;
}

Feature::Feature(std::string name, std::string description)
    : name_(std::move(name)), description_(std::move(description)) {}

// The caller holds the features mutex. A panic here unwinds through the caller's lock_guard, which
// releases it.
void Feature::SetLocked(ServiceState s, ServiceStateSeverity sev, std::string_view extra) {
  auto sv = static_cast<uint8_t>(s);
  if (sv < 2 || sv > 9 || static_cast<uint8_t>(sev) > 3) rt::RaisePanic("invalid state");
  std::string given_extra(extra);
  // The override is applied after the caller's arguments were checked and before the comparison
  // below, so what is compared and stored is the overriding state.
  if (s == ServiceState::kOk && ok_state_ != ServiceState::kUninitialized) {
    s = ok_state_;
    sev = ok_severity_;
    given_extra = ok_extra_;
  }
  // Must run before the comparison, because the stored severity is the resolved one. Setting
  // kSetupRequired twice with kDefault gives kWarn both times, so the second call changes nothing.
  if (sev == ServiceStateSeverity::kDefault) sev = DefaultSeverity(s);
  Registry& r = R();
  if (s != state_ || sev != severity_) {
    r.changed = true;
    state_ = s;
    severity_ = sev;
    extra_ = s == ServiceState::kOk ? "" : given_extra;
  }
  // Moves even when nothing else changed; the new time goes out with the next publish that has
  // another cause.
  last_ts_ = r.clock();
}

void Feature::SetState(ServiceState s) { SetStateExtra(s, ServiceStateSeverity::kDefault, ""); }

void Feature::SetStateExtra(ServiceState s, ServiceStateSeverity sev, std::string_view extra) {
  std::lock_guard<std::mutex> l(R().mu);
  SetLocked(s, sev, extra);
}

// Test and set share one lock, so no other setter can slip in between. `expected` is matched
// against the stored state: after an override turned kOk into kSetupRequired, expecting kOk does
// not match.
void Feature::SetStateIf(ServiceState expected, ServiceState s, ServiceStateSeverity sev,
                         std::string_view extra) {
  std::lock_guard<std::mutex> l(R().mu);
  if (state_ == expected) SetLocked(s, sev, extra);
}

void Feature::SetStateIfNot(ServiceState unexpected, ServiceState s, ServiceStateSeverity sev,
                            std::string_view extra) {
  std::lock_guard<std::mutex> l(R().mu);
  if (state_ != unexpected) SetLocked(s, sev, extra);
}

// Leaves the current state alone and raises no change; it takes effect at the next kOk. A kDefault
// severity is resolved then, from the overriding state.
void Feature::OverrideOkState(ServiceState s, ServiceStateSeverity sev, std::string_view extra) {
  auto sv = static_cast<uint8_t>(s);
  if (sv < 1 || sv > 9 || static_cast<uint8_t>(sev) > 3) rt::RaisePanic("invalid state");
  std::lock_guard<std::mutex> l(R().mu);
  ok_state_ = s;
  ok_severity_ = sev;
  ok_extra_ = std::string(extra);
}

void Feature::SetAttribute(std::string_view key, std::string_view value) {
  if (key.empty()) rt::RaisePanic("blank attributes not allowed");
  Registry& r = R();
  std::lock_guard<std::mutex> l(r.mu);
  auto it = attributes_.find(std::string(key));
  // Returns before the timestamp and the flag are touched, so repeating a value is free.
  if (it != attributes_.end() && it->second == value) return;
  attributes_[std::string(key)] = std::string(value);
  last_ts_ = r.clock();
  r.changed = true;
}

void Feature::MirrorCheckin(const std::shared_ptr<checkin::State>& state,
                            bool keep_setup_required) {
  // The listener owns a reference, so the feature outlives its other holders while subscribed.
  // shared_from_this needs an object already held by a shared_ptr, as Register creates it.
  std::shared_ptr<Feature> f = shared_from_this();
  state->Subscribe([f, keep_setup_required](const std::string& status) {
    using checkin::kExited;
    ServiceState s;
    std::string_view extra;
    if (status == kExited || status == checkin::kExitedWarn) {
      s = ServiceState::kFailed;
    } else if (status == checkin::kTimeout) {
      s = ServiceState::kTemporaryFailure;
      extra = "timeout";
    } else if (status == checkin::kUnfinished) {
      s = ServiceState::kTemporaryFailure;
      extra = "incorrect or missing db credentials";
    } else if (status == checkin::kStarted) {
      s = ServiceState::kInitializing;
    } else if (status == checkin::kExitedOK) {
      s = ServiceState::kCancelled;
    } else if (status == checkin::kWarn || status == checkin::kError) {
      s = ServiceState::kTemporaryFailure;
    } else if (status == checkin::kOK) {
      s = ServiceState::kOk;
    } else {
      log::Warnln("MirrorCheckin: unknown checkin state", status);
      // An unknown status leaves the feature in its previous state.
      return;
    }
    if (keep_setup_required) {
      // The check for SetupRequired happens under the features mutex, together with the write.
      f->SetStateIfNot(ServiceState::kSetupRequired, s, ServiceStateSeverity::kDefault, extra);
    } else {
      f->SetStateExtra(s, ServiceStateSeverity::kDefault, extra);
    }
  });
}

ServiceState Feature::state() const {
  std::lock_guard<std::mutex> l(R().mu);
  return state_;
}
ServiceStateSeverity Feature::severity() const {
  std::lock_guard<std::mutex> l(R().mu);
  return severity_;
}
std::string Feature::extra() const {
  std::lock_guard<std::mutex> l(R().mu);
  return extra_;
}

// With the features mutex held.
std::vector<api_client::AgentFeature> Snapshot() {
  // Copies the strings and attributes, so the list can be used after the mutex is released. The
  // order is that of the map, by name.
  std::vector<api_client::AgentFeature> out;
  for (const auto& [name, f] : R().features) {
    api_client::AgentFeature a;
    a.Name = f->name_;
    a.Description = f->description_;
    a.State = String(f->state_);
    a.Severity = String(f->severity_);
    a.StateExtra = f->extra_;
    a.Attributes = f->attributes_;
    a.Ts = f->last_ts_;
    out.push_back(std::move(a));
  }
  return out;
}

// Example with the clock at 1000: the first check is at 1015 and publishes a new feature. A change
// at 1020 goes out at 1030. A quiet check at 1045 sets `debounce`, so a change seen at 1046 waits
// until 1049.
void SendLoop(std::string_view agent_name, uint64_t host, ApiClient* client,
              const rt::Chan<ts::TimePoint>& ticks) {
  Registry& r = R();
  ts::Ts next_check;
  {
    std::lock_guard<std::mutex> l(r.mu);
    next_check = r.clock().Add(15);
  }
  bool debounce = false;
  std::map<std::string, api_client::AgentFeature> last;
  while (auto tick = ticks.Recv()) {
    ts::Ts t = ts::FromTime(*tick);
    if (t < next_check) continue;
    std::vector<api_client::AgentFeature> list;
    {
      std::lock_guard<std::mutex> l(r.mu);
      if (!r.changed) {
        // `next_check` stays as it is, so after a quiet check every later tick looks again and a
        // new change is noticed quickly.
        debounce = true;
        continue;
      }
      if (debounce) {
        debounce = false;
        next_check = t.Add(3);
        continue;
      }
      // Cleared under the same lock as the copy: a change made after the unlock raises the flag
      // again and is not lost.
      r.changed = false;
      list = Snapshot();
    }
    std::vector<api_client::AgentFeature> differing;
    for (const auto& f : list) {
      auto it = last.find(f.Name);
      if (Differs(f, it == last.end() ? nullptr : &it->second)) differing.push_back(f);
    }
    // Reached, for example, when a state was changed and set back between two checks.
    if (differing.empty()) {
      next_check = t.Add(15);
      continue;
    }
    if (differing.size() == list.size()) {
      log::Printf("features.SendLoop: %s", GoSyntax(list));
    } else {
      log::Printf("features.SendLoop changed: %s", GoSyntax(differing));
    }
    // `last` stays empty without a client, so each later change logs the full list.
    if (client == nullptr) {
      next_check = t.Add(15);
      continue;
    }
    if (rt::Error err = client->PublishFeatures(host, agent_name, list)) {
      log::Warnln("SendLoop error:", err);
      std::lock_guard<std::mutex> l(r.mu);
      // Raised again so the retry is not taken for a quiet check. `last` is untouched, so the list
      // still differs from it: a failure at 100 is retried at 137.
      r.changed = true;
      next_check = t.Add(37);
      continue;
    }
    last.clear();
    for (auto& f : list) last[f.Name] = std::move(f);
    next_check = t.Add(15);
  }
}

// SendLoop reads the clock once, for its first check; after that its times come from the ticks.
void SetClock(std::function<ts::Ts()> clock) {
  std::lock_guard<std::mutex> l(R().mu);
  R().clock = std::move(clock);
}

namespace testing {
void Reset() {
  Registry& r = R();
  std::lock_guard<std::mutex> l(r.mu);
  r.features.clear();
  r.changed = false;
  r.clock = [] { return ts::Now(); };
}
void ClearChanged() {
  std::lock_guard<std::mutex> l(R().mu);
  R().changed = false;
}
bool Changed() {
  std::lock_guard<std::mutex> l(R().mu);
  return R().changed;
}
}  // namespace testing

}  // namespace qx::features
