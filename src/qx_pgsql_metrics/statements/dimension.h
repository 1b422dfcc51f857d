// One way of adding up the statement rows (by statement key, role id or
// database id) and the rates it derives from them, cycle by cycle.
//
// StartCycle empties the cycle's sums; Aggregate adds a row under its key
// (an empty key adds nothing); DeriveMetrics turns the sums of every key
// whose summed calls changed into rates and appends them, named through
// the dimension's prefix factory (and the totals factory, when set), to
// the pending list. Keys whose calls did not change are only advanced, as
// are tracked keys without a row ("unaffected"). A key whose counter texts
// do not parse is logged, advanced and fails the cycle (CheckinOk).
// With a tracker limit, only that many keys keep their derivers: the one
// first seen longest ago goes, and comes back with fresh derivers.
// Belongs to the collector's task.
#ifndef QX_QX_PGSQL_METRICS_STATEMENTS_DIMENSION_H_
#define QX_QX_PGSQL_METRICS_STATEMENTS_DIMENSION_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/ts/ts.h"
#include "proto/lru/lru.h"
#include "qx_pgsql_metrics/statements/idprovider.h"
#include "qx_pgsql_metrics/statements/optimization.h"
#include "qx_pgsql_metrics/statements/summary.h"

namespace qx::statements {

// The prefixes of one key; the provider is the dimension's.
using prefixFactory = std::function<prefixFuncs(const std::string& key, IDProvider* provider)>;

// "host.dbs." and the name as a metric component; a failed lookup fails.
prefixFuncs dbPrefixFuncFactory(const std::string& key, IDProvider* provider);
// "host.users." and the name (scrubbed when it holds a blank, a control
// byte or NUL); "host.users.unknown_user" when the lookup fails.
prefixFuncs userPrefixFuncFactory(const std::string& key, IDProvider* provider);
// "host.queries.q." and the query id, then "host.verbs." and the verb
// ("unknown" when empty), sharing one lookup; the provider must be a
// queryIDProvider (anything else panics).
prefixFuncs queryPrefixFuncFactory(const std::string& key, IDProvider* provider);
// "host.totals.queries", without a lookup.
prefixFuncs totalPrefixFuncFactory(const std::string& key, IDProvider* provider);

struct stmtSummaryTracker {
  double calls = 0;    // summed calls at the last derivation
  uint64_t cycle = 0;  // the last cycle that had a row of the key
  stmtSummaryDeriv d;
};

class dimension {
 public:
  dimension(std::string name, IDProvider* provider, OptimizationType optimization,
            prefixFactory factory);

  // Bounds the tracked keys when limit > 0.
  void SetTrackerLimit(int64_t limit);
  void SetTotals(prefixFactory totals) { totals_ = std::move(totals); }

  void StartCycle(ts::Ts now);
  // A "mem" row, or a "cpu"/"both" row (the other kind is a programming
  // error).
  void Aggregate(std::string_view key, const stmtParsedSummary& row);
  void Aggregate(std::string_view key, const stmtRawSummary& row);
  // A "cpu"/"both" row and its counters, parsed once for every dimension.
  void Aggregate(std::string_view key, const stmtRawSummary& row, const stmtRowCounters& counters);
  void DeriveMetrics(std::vector<specimenHolder>& pending);

  size_t Tracked() const { return tracker_.size(); }
  int Unaffected() const { return unaffected_; }
  bool CheckinOk() const { return checkin_ok_; }

 private:
  // One key of the cycle; false when its results failed.
  void DeriveKey(const std::string& key, double calls,
                 const std::function<rt::Result<stmtParsedSummary>()>& results,
                 std::vector<specimenHolder>& pending);

  // Keys looked up by view; the sums of a key stay allocated from cycle to
  // cycle and count only when stamped with the current one.
  struct keyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  template <typename T>
  struct stamped {
    uint64_t cycle = 0;
    T acc;
  };
  template <typename T>
  using keyMap = std::unordered_map<std::string, T, keyHash, std::equal_to<>>;
  // The sums of `key` for this cycle, emptied on its first row of the cycle.
  template <typename T>
  T& CycleSums(keyMap<stamped<T>>& sums, std::string_view key);

  const std::string name_;
  IDProvider* const provider_;
  const OptimizationType optimization_;
  const prefixFactory factory_;
  prefixFactory totals_;
  keyMap<stmtSummaryTracker> tracker_;
  std::optional<lru::Lru<std::string>> lru_;
  keyMap<stamped<stmtParsedSummary>> parsed_;   // "mem"
  keyMap<stamped<stmtStringSummarySet>> sets_;  // "cpu", "both"
  uint64_t cycle_ = 0;
  int unaffected_ = 0;
  ts::Ts now_ = 0;
  bool checkin_ok_ = true;
};

}  // namespace qx::statements

#endif  // QX_QX_PGSQL_METRICS_STATEMENTS_DIMENSION_H_
