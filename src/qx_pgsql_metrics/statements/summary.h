// The records behind the statement metrics: one row of the per-tick
// statement read, the per-key sums of a cycle, the 15 derivers of a key, and
// the pending metrics a cycle yields before their names are looked up.
//
// The 15 counters, in column order (columns 2 to 16 of the statement row):
// calls, total time, rows, shared blocks hit/read/dirtied/written, local
// blocks hit/read/dirtied/written, temp blocks read/written, block read and
// write time; then the database id and the role id as text.
//
// "mem" scans every row into numbers (stmtParsedSummary). "cpu" and "both"
// scan the counters as the server's text (stmtRawSummary), parse each row
// once (stmtRowCounters; a row unchanged since the last read is neither
// scanned nor parsed again, stmtRowCache), share that between the
// dimensions, and report a text that does not parse only for keys whose
// summed calls changed (stmtStringSummarySet::Results).
// Everything here belongs to the collector's task.
#ifndef QX_QX_PGSQL_METRICS_STATEMENTS_SUMMARY_H_
#define QX_QX_PGSQL_METRICS_STATEMENTS_SUMMARY_H_

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/telemetry/sample.h"
#include "core/ts/ts.h"
#include "dbcontrol/pq/value.h"
#include "rt/error.h"

namespace qx::statements {

inline constexpr int kCounters = 15;
enum Counter : int {
  kCalls = 0,
  kTotalTime,
  kRows,
  kSharedBlksHit,
  kSharedBlksRead,
  kSharedBlksDirtied,
  kSharedBlksWritten,
  kLocalBlksHit,
  kLocalBlksRead,
  kLocalBlksDirtied,
  kLocalBlksWritten,
  kTempBlksRead,
  kTempBlksWritten,
  kBlkReadTime,
  kBlkWriteTime,
};
// Scan targets of a row record: the 15 counters, the database id, the role id.
inline constexpr int kRecordTargets = kCounters + 2;

// Counters as numbers: the "mem" row record and accumulator, and the form
// in which sums and rates are handed on in every mode.
struct stmtParsedSummary {
  std::array<double, kCounters> v{};
  std::string datid;
  std::string userid;

  double Calls() const { return v[kCalls]; }
  // Takes the row's ids when its own are empty, then adds its counters.
  void Add(const stmtParsedSummary& row);
  // As if emptied and then given `row` by Add, keeping what it allocated.
  void Set(const stmtParsedSummary& row);
  std::vector<pq::Dest> QueryParams();
};

// Counters other than calls as the server's text, and the ids: views of
// the driver's bytes, valid until the next row is read.
struct stmtRawSummary {
  double calls = 0;
  std::array<std::string_view, kCounters - 1> raw;
  std::string_view datid;
  std::string_view userid;

  double Calls() const { return calls; }
  std::vector<pq::Dest> QueryParams();
};

// A raw row's counters as numbers (calls included), or why the first text
// that does not parse fails.
struct stmtRowCounters {
  std::array<double, kCounters> v{};
  std::string err;  // empty when every text parsed

  // Parses `row` in place of what was held.
  void Parse(const stmtRawSummary& row);
};

// The rows of the last "cpu"/"both" read by position. The rows of a read
// come in nearly the same order every cycle, and most did not run since
// the last one: a row whose line is the line of the last read's row at
// its position is that row again, and Reuse gives its record and counters
// without a scan or a parse. Any other row the caller scans; Parse then
// parses it, and keeps it for the next read when its record views its
// line field by field (a line with escapes is scanned every time). The
// cache holds the last read's data, which Keep hands it once a read is
// over, and positions for as many rows as that read had.
class stmtRowCache {
 public:
  // The next row is the first of a read whose lines all lie in `data`.
  void StartCycle(std::string_view data);
  // When `line` (a whole COPY line) is the line of the last read's row at
  // the next position: fills `key` and `row` with views of `line` and
  // gives the row's counters, valid until the next call. The counters
  // come parsed: the row's texts of them are left empty. Otherwise
  // nullptr: the row is for Parse.
  const stmtRowCounters* Reuse(std::string_view line, std::string_view* key, stmtRawSummary* row);
  // `row` parsed; valid until the next call. `key` and `row` were scanned
  // from `line` ("" when there is none to keep).
  const stmtRowCounters& Parse(std::string_view line, std::string_view key,
                               const stmtRawSummary& row);
  // The read is over, and `data` is the data StartCycle was given: the
  // next read's lines are compared with its rows. A read that ends
  // without Keep (or with other data) leaves nothing to compare with.
  void Keep(std::string data);
  // The data of the read before the last one, to read the next one into:
  // reads take turns with two buffers instead of a new one each.
  std::string TakeSpare() { return std::move(spare_); }

 private:
  // The key, calls, the 14 other counters, the database id and the role id.
  static constexpr int kFields = kRecordTargets + 1;
  struct position {
    uint32_t at = 0, size = 0;             // its line in the read's data
    std::array<uint32_t, kFields> ends{};  // where each field ends in the line
    stmtRowCounters counters;
    bool kept = false;  // has a line to compare with
  };
  static bool Locate(std::string_view line, std::string_view key, const stmtRawSummary& row,
                     std::array<uint32_t, kFields>* ends);
  // Where `line` starts in this read's data, when it lies there.
  bool Offset(std::string_view line, uint32_t* at) const;
  std::vector<position> positions_;
  size_t next_ = 0;
  std::string last_;       // the last read's data, which positions_ describe
  std::string spare_;      // the one before
  std::string_view data_;  // this read's
  bool kept_ = false;      // Keep took this read's data
};

// The "cpu"/"both" accumulator: the first ids seen, the sums of the
// counters other than calls, the first parse failure of its rows, and the
// summed calls (last, where a dimension keeps what it reads of every key).
struct stmtStringSummarySet {
  std::string datid;
  std::string userid;
  std::array<double, kCounters> sums{};
  std::string err;
  double calls = 0;

  double Calls() const { return calls; }
  void Add(const stmtRawSummary& row);
  // `counters` is `row` parsed.
  void Add(const stmtRawSummary& row, const stmtRowCounters& counters);
  // As if emptied and then given the row by Add, keeping what it allocated.
  void Set(const stmtRawSummary& row, const stmtRowCounters& counters);
  // The sums as numbers; the first text that does not parse is the error.
  rt::Result<stmtParsedSummary> Results() const;
};

// The 15 derivers of one key, in counter order. They are always fed and
// advanced together, so they share one remembered second: each counter
// derives as a timeseries::Deriver fed the same values would, and
// advancing a key that did not run is one store.
struct stmtSummaryDeriv {
  ts::Ts prev_ts = 0;  // 0: never fed
  std::array<double, kCounters> prev{};

  // Rates of the sums at `now`; ids left empty.
  stmtParsedSummary Derive(const stmtParsedSummary& sums, ts::Ts now);
  void Advance(ts::Ts now) { prev_ts = now; }
};

// A metric-name prefix whose name may need a lookup. Start begins the
// lookup (a no-op when none is needed or it has begun); Prefix waits for
// it and gives the prefix or the lookup's error, worked out (by Resolve)
// at its first use: the metrics of one key share it. A dimension keeps a
// key's prefixes from cycle to cycle, and Rearm starts a new one: the
// lookup may ask again (where its provider has dropped the last answer),
// and the prefix is worked out again unless Current says that the answer
// is the one it came from. One that resolves belongs to one task.
class prefixFunc {
 public:
  virtual ~prefixFunc() = default;
  virtual void Start() {}
  void Rearm() {
    if (known_) return;
    resolved_ = false;
    OnRearm();
  }
  const rt::Result<std::string>& Prefix() {
    if (!resolved_) {
      if (!Current()) prefix_ = Resolve();
      resolved_ = true;
    }
    return prefix_;
  }

 protected:
  prefixFunc() = default;
  // A prefix known from the start: Prefix never resolves nor writes, and
  // Rearm does nothing, so one such object may serve every task.
  explicit prefixFunc(std::string known)
      : prefix_(std::move(known)), resolved_(true), known_(true) {}
  virtual rt::Result<std::string> Resolve() = 0;
  // After Rearm: whether the prefix held is still the one Resolve gives.
  virtual bool Current() { return false; }
  virtual void OnRearm() {}

 private:
  rt::Result<std::string> prefix_{std::string()};
  bool resolved_ = false;
  bool known_ = false;
};
using prefixFuncs = std::vector<std::shared_ptr<prefixFunc>>;

// A pending metric: named only when resolved (prefix followed by suffix).
// The prefix is the one given to addMetrics, which must outlive it.
struct specimenHolder {
  prefixFunc* PrefixFn = nullptr;
  const char* Suffix = "";
  char Type = telemetry::kCount;
  double Value = 0;

  rt::Result<telemetry::Specimen> Specimen() const;
};

// Appends, for every prefix in order, one 'c' metric per counter of
// `rates` above 0, in the order of the suffixes (".time_us", ".tput",
// ".affected_rows.tput", the block counters, ".blk_read_time.tput",
// ".blk_write_time.tput").
void addMetrics(std::vector<specimenHolder>& pending, const prefixFuncs& prefixes,
                const stmtParsedSummary& rates);

}  // namespace qx::statements

#endif  // QX_QX_PGSQL_METRICS_STATEMENTS_SUMMARY_H_
