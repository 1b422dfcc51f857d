#include "qx_pgsql_metrics/statements/dimension.h"

#include <limits>
#include <type_traits>

#include "core/telemetry/scrub.h"
#include "log/log.h"
#include "metricagent/robust.h"
#include "rt/panic.h"

namespace qx::statements {

namespace {

// A name whose lookup starts at Start (or at the first Wait), once a
// cycle: Rearm lets the next Start ask the provider again, and keeps the
// last answer alive, so that a prefix can tell whether it is the same.
// While the provider holds the last answer, asking again would return it:
// it is taken back without asking.
class lookup {
 public:
  lookup(IDProvider* provider, std::string key) : provider_(provider), key_(std::move(key)) {}
  void Start() {
    if (node_) return;
    if (last_ && !last_->Dropped()) {
      node_ = std::move(last_);
    } else {
      node_ = provider_->ID(key_);
    }
  }
  const idNode& Wait() {
    Start();
    node_->Wait();
    return *node_;
  }
  void Rearm() {
    if (node_) last_ = std::move(node_);
  }

 private:
  IDProvider* provider_;
  std::string key_;
  std::shared_ptr<idNode> node_, last_;
};

using nameFunc = rt::Result<std::string> (*)(const idNode&);

class lookupPrefix final : public prefixFunc {
 public:
  lookupPrefix(lookup& l, nameFunc name) : l_(l), name_(name) {}
  void Start() override { l_.Start(); }
  rt::Result<std::string> Resolve() override {
    const idNode& n = l_.Wait();
    from_ = &n;
    return name_(n);
  }
  // An answer is final once given: the same node names the same prefix.
  // The node it came from is alive (the lookup keeps it), so no other
  // node can have its address.
  bool Current() override { return from_ != nullptr && &l_.Wait() == from_; }
  void OnRearm() override { l_.Rearm(); }

 private:
  lookup& l_;
  nameFunc name_;
  const idNode* from_ = nullptr;  // the answer the prefix was named from
};

// A key's lookup and the prefixes named from it, made in one allocation
// that each prefix shares.
struct onePrefix {
  onePrefix(IDProvider* provider, const std::string& key, nameFunc name)
      : l(provider, key), p(l, name) {}
  lookup l;
  lookupPrefix p;
};
struct twoPrefixes {
  twoPrefixes(IDProvider* provider, const std::string& key, nameFunc first, nameFunc second)
      : l(provider, key), p1(l, first), p2(l, second) {}
  lookup l;
  lookupPrefix p1, p2;
};

// Known from the start; the process-wide totals prefix is one of these.
class fixedPrefix final : public prefixFunc {
 public:
  explicit fixedPrefix(std::string p) : prefixFunc(std::move(p)) {}
  rt::Result<std::string> Resolve() override { return Prefix(); }  // never called
};

// A blank, a control byte or NUL would break the datagram line.
bool BreaksALine(std::string_view name) {
  for (unsigned char c : name) {
    if (c <= ' ' || c == 0x7f) return true;
  }
  return false;
}

rt::Result<std::string> DBName(const idNode& n) {
  if (n.err) return n.err;
  return "host.dbs." + metricagent::ObjectNameToMetricComponent(n.id);
}

rt::Result<std::string> UserName(const idNode& n) {
  if (n.err) return std::string("host.users.unknown_user");
  if (BreaksALine(n.id)) return "host.users." + telemetry::ScrubMetricNameComponent(n.id);
  return "host.users." + n.id;
}

rt::Result<std::string> QueryName(const idNode& n) {
  if (n.err) return n.err;
  return "host.queries.q." + n.id;
}

rt::Result<std::string> VerbName(const idNode& n) {
  if (n.err) return n.err;
  return "host.verbs." + (n.verb.empty() ? std::string("unknown") : n.verb);
}

prefixFuncs OnePrefix(const std::string& key, IDProvider* provider, nameFunc name) {
  auto block = std::make_shared<onePrefix>(provider, key, name);
  return {std::shared_ptr<prefixFunc>(block, &block->p)};
}

}  // namespace

prefixFuncs dbPrefixFuncFactory(const std::string& key, IDProvider* provider) {
  return OnePrefix(key, provider, DBName);
}

prefixFuncs userPrefixFuncFactory(const std::string& key, IDProvider* provider) {
  return OnePrefix(key, provider, UserName);
}

prefixFuncs queryPrefixFuncFactory(const std::string& key, IDProvider* provider) {
  if (dynamic_cast<queryIDProvider*>(provider) == nullptr) {
    rt::RaisePanic("query prefixes need the query-id provider");
  }
  auto block = std::make_shared<twoPrefixes>(provider, key, QueryName, VerbName);
  return {std::shared_ptr<prefixFunc>(block, &block->p1),
          std::shared_ptr<prefixFunc>(block, &block->p2)};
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
  slots_.emplace(
      static_cast<uint32_t>(std::min<int64_t>(limit, std::numeric_limits<uint32_t>::max())));
}

template <typename Entry>
void dimension::Prefetch(const Entry* e) {
  if (e == nullptr) return;
  // The summed calls, the stamp and the tracker's calls and second.
  const auto& s = e->second;
  if constexpr (std::is_same_v<std::decay_t<decltype(s.acc)>, stmtStringSummarySet>) {
    __builtin_prefetch(&s.acc.calls);
  } else {
    __builtin_prefetch(&s.acc.v[kCalls]);
  }
  __builtin_prefetch(&s.cycle);
  __builtin_prefetch(&s.t.d.prev_ts);
}

template <typename Acc>
void dimension::StartTable(keyTable<Acc>& table) {
  table.seen.clear();
  table.last_rows.swap(table.rows);
  table.rows.clear();
}

void dimension::StartCycle(ts::Ts now) {
  ++cycle_;
  now_ = now;
  unaffected_ = 0;
  checkin_ok_ = true;
  StartTable(parsed_);
  StartTable(sets_);
}

template <typename Acc>
std::pair<Acc*, dimension::sumAction> dimension::CycleSums(keyTable<Acc>& table,
                                                           std::string_view key, bool again) {
  using entry = typename keyTable<Acc>::entry;
  const size_t row = table.rows.size();
  entry* e = row < table.last_rows.size() ? table.last_rows[row] : nullptr;
  if (row + kAhead < table.last_rows.size()) Prefetch(table.last_rows[row + kAhead]);
  // The same row again has the same key; any other row is compared.
  if (e == nullptr || (!again && e->first != key)) {
    auto it = table.map.find(key);
    if (it == table.map.end()) it = table.map.try_emplace(std::string(key)).first;
    e = &*it;
    again = false;
  }
  table.rows.push_back(e);
  keyState<Acc>& s = e->second;
  if (s.cycle == cycle_) {
    s.sole_row = kNoRow;
    return {&s.acc, sumAction::kAdd};
  }
  const bool kept = again && s.cycle == cycle_ - 1 && s.sole_row == row;
  s.cycle = cycle_;
  s.sole_row = row < kNoRow ? static_cast<uint32_t>(row) : kNoRow;
  table.seen.push_back(e);
  return {&s.acc, kept ? sumAction::kKeep : sumAction::kSet};
}

void dimension::Aggregate(std::string_view key, const stmtParsedSummary& row) {
  if (optimization_.value != OptimizationType::kMem) {
    rt::RaisePanic("a parsed row for a dimension that keeps texts");
  }
  if (key.empty()) {
    parsed_.rows.push_back(nullptr);
    return;
  }
  auto [acc, action] = CycleSums(parsed_, key, false);
  action == sumAction::kAdd ? acc->Add(row) : acc->Set(row);
}

void dimension::Aggregate(std::string_view key, const stmtRawSummary& row) {
  stmtRowCounters counters;
  counters.Parse(row);
  Aggregate(key, row, counters);
}

void dimension::Aggregate(std::string_view key, const stmtRawSummary& row,
                          const stmtRowCounters& counters, bool again) {
  if (optimization_.value == OptimizationType::kMem) {
    rt::RaisePanic("a raw row for a dimension that keeps numbers");
  }
  if (key.empty()) {
    sets_.rows.push_back(nullptr);
    return;
  }
  auto [acc, action] = CycleSums(sets_, key, again);
  if (action == sumAction::kSet) acc->Set(row, counters);
  if (action == sumAction::kAdd) acc->Add(row, counters);
}

template <typename Acc>
void dimension::Track(keyTable<Acc>& table, typename keyTable<Acc>::entry& e) {
  keyState<Acc>& s = e.second;
  if (!s.tracked) {
    s.tracked = true;
    s.t = stmtSummaryTracker();
    ++tracked_;
  }
  if (!slots_) return;
  if (s.slot != dllist::kNone) {
    slots_->MoveToBack(s.slot);
    return;
  }
  dllist::ForceResult<const std::string*> f = slots_->ForceBack(&e.first);
  s.slot = f.idx;
  if (f.removed_idx == dllist::kNone) return;
  // The key pushed out is never this one: it keeps its sums, and comes
  // back with fresh derivers when it is derived again.
  keyState<Acc>& out = table.map.find(*f.removed_val)->second;
  out.tracked = false;
  out.slot = dllist::kNone;
  --tracked_;
}

template <typename Acc, typename Results>
void dimension::DeriveTable(keyTable<Acc>& table, const Results& results,
                            std::vector<specimenHolder>& pending) {
  stmtParsedSummary totals;  // of the keys derived, in their order
  for (size_t i = 0; i < table.seen.size(); ++i) {
    auto* e = table.seen[i];
    if (i + kAhead < table.seen.size()) Prefetch(table.seen[i + kAhead]);
    const std::string& key = e->first;
    keyState<Acc>& s = e->second;
    Track(table, *e);
    stmtSummaryTracker& t = s.t;
    const double calls = s.acc.Calls();
    if (calls == t.calls) {
      t.d.Advance(now_);
      continue;
    }
    rt::Result<stmtParsedSummary> sums = results(s.acc);
    if (!sums.ok()) {
      log::Warnf("Dimension %s: Error retrieving results: %v", name_, sums.error());
      t.d.Advance(now_);
      checkin_ok_ = false;
      continue;
    }
    stmtParsedSummary rates = t.d.Derive(*sums, now_);
    if (s.prefixes.empty()) {
      s.prefixes = factory_(key, provider_);
    } else {
      for (const auto& p : s.prefixes) p->Rearm();
    }
    addMetrics(pending, s.prefixes, rates);
    t.calls = calls;
    if (totals_.empty()) continue;
    for (int i = 0; i < kCounters; ++i) {
      if (rates.v[i] > 0) totals.v[i] += rates.v[i];  // what addMetrics adds
    }
  }
  addMetrics(pending, totals_, totals);
  // Tracked keys without a row are advanced; untracked ones without a row
  // give their sums back. When every key had a row there are none.
  if (table.map.size() == table.seen.size()) return;
  for (auto it = table.map.begin(); it != table.map.end();) {
    keyState<Acc>& s = it->second;
    if (s.cycle == cycle_) {
      ++it;
    } else if (s.tracked) {
      ++unaffected_;
      s.t.d.Advance(now_);
      ++it;
    } else {
      it = table.map.erase(it);
    }
  }
}

void dimension::DeriveMetrics(std::vector<specimenHolder>& pending) {
  DeriveTable(
      parsed_, [](const stmtParsedSummary& acc) { return rt::Result<stmtParsedSummary>(acc); },
      pending);
  DeriveTable(
      sets_, [](const stmtStringSummarySet& acc) { return acc.Results(); }, pending);
}

}  // namespace qx::statements
