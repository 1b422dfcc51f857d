#include "qx_pgsql_metrics/statements/dimension.h"

#include <limits>

#include "core/telemetry/scrub.h"
#include "log/log.h"
#include "metricagent/robust.h"
#include "rt/panic.h"

namespace qx::statements {

namespace {

// A name whose lookup starts at Start (or at the first Prefix).
class lookup {
 public:
  lookup(IDProvider* provider, std::string key) : provider_(provider), key_(std::move(key)) {}
  void Start() {
    if (!node_) node_ = provider_->ID(key_);
  }
  const idNode& Wait() {
    Start();
    node_->Wait();
    return *node_;
  }

 private:
  IDProvider* provider_;
  std::string key_;
  std::shared_ptr<idNode> node_;
};

class lookupPrefix final : public prefixFunc {
 public:
  using Name = std::function<rt::Result<std::string>(const idNode&)>;
  lookupPrefix(std::shared_ptr<lookup> l, Name name) : l_(std::move(l)), name_(std::move(name)) {}
  void Start() override { l_->Start(); }
  rt::Result<std::string> Prefix() override { return name_(l_->Wait()); }

 private:
  std::shared_ptr<lookup> l_;
  Name name_;
};

class fixedPrefix final : public prefixFunc {
 public:
  explicit fixedPrefix(std::string p) : p_(std::move(p)) {}
  rt::Result<std::string> Prefix() override { return p_; }

 private:
  std::string p_;
};

// A blank, a control byte or NUL would break the datagram line.
bool BreaksALine(std::string_view name) {
  for (unsigned char c : name) {
    if (c <= ' ' || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

prefixFuncs dbPrefixFuncFactory(const std::string& key, IDProvider* provider) {
  return {std::make_shared<lookupPrefix>(
      std::make_shared<lookup>(provider, key), [](const idNode& n) -> rt::Result<std::string> {
        if (n.err) return n.err;
        return "host.dbs." + metricagent::ObjectNameToMetricComponent(n.id);
      })};
}

prefixFuncs userPrefixFuncFactory(const std::string& key, IDProvider* provider) {
  return {std::make_shared<lookupPrefix>(
      std::make_shared<lookup>(provider, key), [](const idNode& n) -> rt::Result<std::string> {
        if (n.err) return std::string("host.users.unknown_user");
        if (BreaksALine(n.id)) return "host.users." + telemetry::ScrubMetricNameComponent(n.id);
        return "host.users." + n.id;
      })};
}

prefixFuncs queryPrefixFuncFactory(const std::string& key, IDProvider* provider) {
  if (dynamic_cast<queryIDProvider*>(provider) == nullptr) {
    rt::RaisePanic("query prefixes need the query-id provider");
  }
  auto l = std::make_shared<lookup>(provider, key);
  return {std::make_shared<lookupPrefix>(l,
                                         [](const idNode& n) -> rt::Result<std::string> {
                                           if (n.err) return n.err;
                                           return "host.queries.q." + n.id;
                                         }),
          std::make_shared<lookupPrefix>(l, [](const idNode& n) -> rt::Result<std::string> {
            if (n.err) return n.err;
            return "host.verbs." + (n.verb.empty() ? std::string("unknown") : n.verb);
          })};
}

prefixFuncs totalPrefixFuncFactory(const std::string&, IDProvider*) {
  static const std::shared_ptr<prefixFunc> kTotals =
      std::make_shared<fixedPrefix>("host.totals.queries");
  return {kTotals};
}

dimension::dimension(std::string name, IDProvider* provider, OptimizationType optimization,
                     prefixFactory factory)
    : name_(std::move(name)),
      provider_(provider),
      optimization_(optimization),
      factory_(std::move(factory)) {}

void dimension::SetTrackerLimit(int64_t limit) {
  if (limit <= 0) return;
  lru_.emplace(
      static_cast<uint32_t>(std::min<int64_t>(limit, std::numeric_limits<uint32_t>::max())));
}

void dimension::StartCycle(ts::Ts now) {
  ++cycle_;
  now_ = now;
  unaffected_ = 0;
  checkin_ok_ = true;
}

template <typename T>
T& dimension::CycleSums(keyMap<stamped<T>>& sums, std::string_view key) {
  auto it = sums.find(key);
  if (it == sums.end()) it = sums.try_emplace(std::string(key)).first;
  stamped<T>& s = it->second;
  if (s.cycle != cycle_) {
    s.cycle = cycle_;
    s.acc.Reset();
  }
  return s.acc;
}

void dimension::Aggregate(std::string_view key, const stmtParsedSummary& row) {
  if (key.empty()) return;
  if (optimization_.value != OptimizationType::kMem) {
    rt::RaisePanic("a parsed row for a dimension that keeps texts");
  }
  CycleSums(parsed_, key).Add(row);
}

void dimension::Aggregate(std::string_view key, const stmtRawSummary& row) {
  stmtRowCounters counters;
  counters.Parse(row);
  Aggregate(key, row, counters);
}

void dimension::Aggregate(std::string_view key, const stmtRawSummary& row,
                          const stmtRowCounters& counters) {
  if (key.empty()) return;
  if (optimization_.value == OptimizationType::kMem) {
    rt::RaisePanic("a raw row for a dimension that keeps numbers");
  }
  CycleSums(sets_, key).Add(row, counters);
}

void dimension::DeriveKey(const std::string& key, double calls,
                          const std::function<rt::Result<stmtParsedSummary>()>& results,
                          std::vector<specimenHolder>& pending) {
  auto it = tracker_.find(key);
  if (it == tracker_.end()) it = tracker_.try_emplace(key).first;
  if (lru_) {
    lru::PushResult<std::string> p = lru_->Push(key);
    // The evicted key is never this one, and erasing it leaves `it` valid.
    if (p.status == lru::PushStatus::kAddedEvicted) tracker_.erase(p.evicted);
  }
  stmtSummaryTracker& t = it->second;
  t.cycle = cycle_;
  if (calls == t.calls) {
    t.d.Advance(now_);
    return;
  }
  rt::Result<stmtParsedSummary> sums = results();
  if (!sums.ok()) {
    log::Warnf("Dimension %s: Error retrieving results: %v", name_, sums.error());
    t.d.Advance(now_);
    checkin_ok_ = false;
    return;
  }
  stmtParsedSummary rates = t.d.Derive(*sums, now_);
  if (totals_) addMetrics(pending, totals_(key, provider_), rates);
  addMetrics(pending, factory_(key, provider_), rates);
  t.calls = calls;
}

void dimension::DeriveMetrics(std::vector<specimenHolder>& pending) {
  // Keys without a row this cycle give their sums back.
  for (auto it = parsed_.begin(); it != parsed_.end();) {
    if (it->second.cycle != cycle_) {
      it = parsed_.erase(it);
      continue;
    }
    const stmtParsedSummary& acc = it->second.acc;
    DeriveKey(
        it->first, acc.Calls(), [&acc] { return rt::Result<stmtParsedSummary>(acc); }, pending);
    ++it;
  }
  for (auto it = sets_.begin(); it != sets_.end();) {
    if (it->second.cycle != cycle_) {
      it = sets_.erase(it);
      continue;
    }
    const stmtStringSummarySet& acc = it->second.acc;
    DeriveKey(
        it->first, acc.Calls(), [&acc] { return acc.Results(); }, pending);
    ++it;
  }
  for (auto& [key, t] : tracker_) {
    if (t.cycle == cycle_) continue;
    ++unaffected_;
    t.d.Advance(now_);
  }
}

}  // namespace qx::statements
