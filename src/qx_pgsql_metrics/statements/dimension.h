// One way of adding up the statement rows (by statement key, role id or
// database id) and the rates it derives from them, cycle by cycle.
//
// StartCycle empties the cycle's sums; Aggregate adds a row under its key
// (an empty key adds nothing); DeriveMetrics turns the sums of every key
// whose summed calls changed into rates and appends them, named through
// the dimension's prefix factory, to the pending list, and then, when
// totals are set, the rates of those keys summed in their order (as the
// points of one name would sum them) under the totals' prefixes. Keys
// whose calls did not change are only advanced, as are tracked keys
// without a row ("unaffected"). A key whose counter texts do not parse is
// logged, advanced and fails the cycle (CheckinOk). With a tracker limit,
// only that many keys keep their derivers: the one first seen longest ago
// goes, and comes back with fresh derivers.
//
// A key's prefixes come from the factory when it is first derived, and
// stay with the key while the dimension knows it: each later derivation
// rearms them (a lookup asks its provider again once the provider has
// dropped the answer it gave), and the metrics of a cycle are valid until
// the next DeriveMetrics.
// Belongs to the collector's task.
#ifndef QX_QX_PGSQL_METRICS_STATEMENTS_DIMENSION_H_
#define QX_QX_PGSQL_METRICS_STATEMENTS_DIMENSION_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/ts/ts.h"
#include "proto/dllist/dllist.h"
#include "qx_pgsql_metrics/statements/idprovider.h"
#include "qx_pgsql_metrics/statements/optimization.h"
#include "qx_pgsql_metrics/statements/summary.h"
#include "rt/textmap.h"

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
// "host.totals.queries", without a lookup, whatever the key.
prefixFuncs totalPrefixFuncFactory(const std::string& key, IDProvider* provider);

struct stmtSummaryTracker {
  double calls = 0;  // summed calls at the last derivation
  stmtSummaryDeriv d;
};

class dimension {
 public:
  dimension(std::string name, IDProvider* provider, OptimizationType optimization,
            prefixFactory factory);

  // Bounds the tracked keys when limit > 0.
  void SetTrackerLimit(int64_t limit);
  void SetTotals(prefixFuncs totals) { totals_ = std::move(totals); }

  void StartCycle(ts::Ts now);
  // A "mem" row, or a "cpu"/"both" row (the other kind is a programming
  // error).
  void Aggregate(std::string_view key, const stmtParsedSummary& row);
  void Aggregate(std::string_view key, const stmtRawSummary& row);
  // A "cpu"/"both" row and its counters, parsed once for every dimension.
  // `again`: the row is, byte for byte, the row at its position in the
  // last cycle's read (which then reached every dimension in the same
  // order): its key needs no look-up, and when that row alone made its
  // key's sums, they are kept as they are.
  void Aggregate(std::string_view key, const stmtRawSummary& row, const stmtRowCounters& counters,
                 bool again = false);
  void DeriveMetrics(std::vector<specimenHolder>& pending);

  size_t Tracked() const { return tracked_; }
  int Unaffected() const { return unaffected_; }
  bool CheckinOk() const { return checkin_ok_; }

 private:
  // Everything the dimension knows of a key: the sums of the cycle that
  // last had a row of it (they count only when stamped with the current
  // cycle, and keep what they allocated from cycle to cycle) and the row
  // that alone made them, and while it is tracked its tracker and its
  // node in the slot list. What a cycle touches of a key that did not
  // run lies together: the summed calls (the accumulator's last field),
  // the stamp, the slot and the tracker's calls and second.
  template <typename Acc>
  struct keyState {
    Acc acc;
    uint64_t cycle = ~uint64_t{0};
    uint32_t sole_row = kNoRow;  // the sums' only row, by position
    uint32_t slot = dllist::kNone;
    bool tracked = false;
    stmtSummaryTracker t;
    prefixFuncs prefixes;  // made when first derived, rearmed after
  };
  static constexpr uint32_t kNoRow = ~uint32_t{0};
  // What to do with a row's counters: set the sums from them (the first
  // row of the cycle), add them, or nothing (the sums are the row's).
  enum class sumAction { kSet, kAdd, kKeep };
  template <typename Acc>
  using keyMap = rt::TextMap<keyState<Acc>>;
  // The keys of one mode. Map nodes stay where they are until erased, so
  // the entries of a cycle are kept by address: `seen` in the order of
  // their first row, `rows` per row (nullptr for an empty key). The rows
  // of a read come in nearly the same order every cycle, so the entry of
  // the last cycle's row at the same position is tried before the map.
  template <typename Acc>
  struct keyTable {
    using entry = typename keyMap<Acc>::value_type;
    keyMap<Acc> map;
    std::vector<entry*> seen;
    std::vector<entry*> rows, last_rows;
  };

  // The sums of `key` for this cycle, and what the row is to do with
  // them: on the key's first row of the cycle they still hold an earlier
  // cycle's, and are set from the row, unless `again` and that same row
  // alone made them.
  template <typename Acc>
  std::pair<Acc*, sumAction> CycleSums(keyTable<Acc>& table, std::string_view key, bool again);
  template <typename Acc>
  void StartTable(keyTable<Acc>& table);
  // The keys of a cycle are visited in the order of the rows, mostly out
  // of the cache: the one kAhead rows on is fetched while this one is
  // worked on.
  static constexpr size_t kAhead = 8;
  template <typename Entry>
  static void Prefetch(const Entry* e);
  template <typename Acc, typename Results>
  void DeriveTable(keyTable<Acc>& table, const Results& results,
                   std::vector<specimenHolder>& pending);
  // Makes `e` tracked (fresh derivers when it was not) and its slot the
  // most recently used; a key pushed out of the slots loses its tracker.
  template <typename Acc>
  void Track(keyTable<Acc>& table, typename keyTable<Acc>::entry& e);

  const std::string name_;
  IDProvider* const provider_;
  const OptimizationType optimization_;
  const prefixFactory factory_;
  prefixFuncs totals_;
  // The tracked keys in order of use, least recent first, when bounded;
  // the values are the keys in the map.
  std::optional<dllist::List<const std::string*>> slots_;
  keyTable<stmtParsedSummary> parsed_;   // "mem"
  keyTable<stmtStringSummarySet> sets_;  // "cpu", "both"
  size_t tracked_ = 0;
  uint64_t cycle_ = 0;
  int unaffected_ = 0;
  ts::Ts now_ = 0;
  bool checkin_ok_ = true;
};

}  // namespace qx::statements

#endif  // QX_QX_PGSQL_METRICS_STATEMENTS_DIMENSION_H_
