/*
 * Turns rows of cumulative statement counters into rates and then into metric specimens. A row is
 * parsed into stmtRowCounters, either directly or through stmtRowCache, which skips the parsing
 * when a line is identical to the one at the same position in the previous read.
 * stmtStringSummarySet adds rows up, stmtSummaryDeriv turns the sums into rates and addMetrics
 * queues the positive ones. The cache depends on call order: StartCycle, then for each line Reuse
 * and, if that gives null, Parse, and at the end Keep.
 */
#include "qx_pgsql_metrics/statements/summary.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

namespace qx::statements {

namespace {

struct suffix {
  Counter counter;
  const char* text;
};

// Each entry names its counter, so this order sets only the order of output. A new Counter needs
// an entry here: a short list still compiles and leaves a null text at the end.
constexpr std::array<suffix, kCounters> kSuffixes = {{
    {kTotalTime, ".time_us"},
    {kCalls, ".tput"},
    {kRows, ".affected_rows.tput"},
    {kSharedBlksHit, ".shared_blks_hit.tput"},
    {kSharedBlksRead, ".shared_blks_read.tput"},
    {kSharedBlksDirtied, ".shared_blks_dirtied.tput"},
    {kSharedBlksWritten, ".shared_blks_written.tput"},
    {kLocalBlksHit, ".local_blks_hit.tput"},
    {kLocalBlksRead, ".local_blks_read.tput"},
    {kLocalBlksDirtied, ".local_blks_dirtied.tput"},
    {kLocalBlksWritten, ".local_blks_written.tput"},
    {kTempBlksRead, ".temp_blks_read.tput"},
    {kTempBlksWritten, ".temp_blks_written.tput"},
    {kBlkReadTime, ".blk_read_time.tput"},
    {kBlkWriteTime, ".blk_write_time.tput"},
}};

// The first non-empty id wins, so a sum over rows of several databases or users carries the ids of
// the earliest.
void TakeIDs(std::string& datid, std::string& userid, std::string_view row_datid,
             std::string_view row_userid) {
  if (datid.empty()) datid = row_datid;
  if (userid.empty()) userid = row_userid;
}

}  // namespace

void stmtParsedSummary::Add(const stmtParsedSummary& row) {
  TakeIDs(datid, userid, row.datid, row.userid);
  for (int i = 0; i < kCounters; ++i) v[i] += row.v[i];
}

// The targets refer to this object's own fields in column order, so the object must stay in place
// while rows are scanned into them.
std::vector<pq::Dest> stmtParsedSummary::QueryParams() {
  std::vector<pq::Dest> t;
  t.reserve(kRecordTargets);
  for (double& x : v) t.emplace_back(x);
  t.emplace_back(datid);
  t.emplace_back(userid);
  return t;
}

// Apart from calls, the counters are taken as views of the row's text and parsed later, so they
// hold only as long as that text does.
std::vector<pq::Dest> stmtRawSummary::QueryParams() {
  std::vector<pq::Dest> t;
  t.reserve(kRecordTargets);
  t.emplace_back(calls);
  for (std::string_view& x : raw) t.emplace_back(x);
  t.emplace_back(datid);
  t.emplace_back(userid);
  return t;
}

void stmtParsedSummary::Set(const stmtParsedSummary& row) {
  v = row.v;
  datid = row.datid;
  userid = row.userid;
}

// calls arrives already parsed, so raw is one shorter than v and v[1] comes from raw[0]. Parsing
// stops at the first bad number and leaves later entries with their old values: check err before
// using v.
void stmtRowCounters::Parse(const stmtRawSummary& row) {
  v[kCalls] = row.calls;
  err.clear();
  for (int i = 1; i < kCounters; ++i) {
    std::string why = pq::ScanDouble(row.raw[i - 1], &v[i]);  // plain texts fast
    if (!why.empty()) {
      err = std::move(why);
      return;
    }
  }
}

// Only a read passed to Keep leaves text to compare with. Its positions are cut to the lines it
// used, so that leftovers of a longer read before it cannot match.
void stmtRowCache::StartCycle(std::string_view data) {
  if (kept_) {
    positions_.resize(next_);
  } else {
    positions_.clear();  // the last read's lines are gone
    if (spare_.empty()) spare_ = std::move(last_);
    last_.clear();
  }
  next_ = 0;
  data_ = data;
  kept_ = false;
}

// Accepts only the very buffer given to StartCycle, by address and length, so the caller must move
// the string in; a copy is ignored. Positions are offsets, not pointers, and so survive the move.
void stmtRowCache::Keep(std::string data) {
  if (data.data() != data_.data() || data.size() != data_.size()) return;
  spare_ = std::move(last_);
  last_ = std::move(data);
  data_ = std::string_view();
  kept_ = true;
}

bool stmtRowCache::Offset(std::string_view line, uint32_t* at) const {
  const auto begin = reinterpret_cast<uintptr_t>(data_.data());
  const auto p = reinterpret_cast<uintptr_t>(line.data());
  // The tests run in this order so that no unsigned subtraction wraps. With 100 bytes of data, a
  // line of 20 bytes at offset 90 is refused because only 10 remain.
  if (p < begin || p - begin > data_.size() || line.size() > data_.size() - (p - begin) ||
      data_.size() >= UINT32_MAX) {
    return false;
  }
  *at = static_cast<uint32_t>(p - begin);
  return true;
}

// Lines are matched by position, so one inserted line usually makes the rest of the read parse
// again. A null result does not advance next_: the caller must then call Parse, which fills this
// same slot.
const stmtRowCounters* stmtRowCache::Reuse(std::string_view line, std::string_view* key,
                                           stmtRawSummary* row) {
  if (next_ == positions_.size()) return nullptr;
  position& p = positions_[next_];
  uint32_t at = 0;
  if (!p.kept || p.size != line.size() || std::string_view(last_).substr(p.at, p.size) != line ||
      !Offset(line, &at)) {
    return nullptr;
  }
  ++next_;
  // The line may sit at another offset in the new buffer, and the next cycle will compare against
  // that one.
  p.at = at;
  // A field begins one past the separator that ended the field before. If the key ends at 5 and
  // the calls at 8, field 1 starts at 6 and is 2 long.
  auto field = [&](int f) {
    const uint32_t begin = f == 0 ? 0 : p.ends[f - 1] + 1;
    return line.substr(begin, p.ends[f] - begin);
  };
  *key = field(0);
  row->calls = p.counters.v[kCalls];
  // The raw texts are left empty on this path; the numbers are in the returned counters.
  row->raw.fill(std::string_view());
  row->datid = field(kFields - 2);
  row->userid = field(kFields - 1);
  return &p.counters;
}

bool stmtRowCache::Locate(std::string_view line, std::string_view key, const stmtRawSummary& row,
                          std::array<uint32_t, kFields>* ends) {
  // Every view must lie in the line, one separator after the one before;
  // the calls (scanned as a number) lie between the key and the counters.
  const uintptr_t base = reinterpret_cast<uintptr_t>(line.data());
  uint32_t next = 0;  // where the next field must begin
  auto at = [&](std::string_view v, int f) {
    const uintptr_t p = reinterpret_cast<uintptr_t>(v.data());
    if (next > line.size() || p != base + next || v.size() > line.size() - next) return false;
    (*ends)[f] = next + static_cast<uint32_t>(v.size());
    next = (*ends)[f] + 1;
    return true;
  };
  if (!at(key, 0)) return false;
  const uintptr_t counters = reinterpret_cast<uintptr_t>(row.raw[0].data());
  // The calls have no view of their own, so their end is worked out from the first counter. With
  // the key ending at 5 and that counter at 9, the calls end at 8.
  if (counters <= base + next || counters > base + line.size()) return false;
  (*ends)[1] = static_cast<uint32_t>(counters - base) - 1;
  next = (*ends)[1] + 1;
  for (int i = 0; i < kCounters - 1; ++i) {
    if (!at(row.raw[i], 2 + i)) return false;
  }
  // The last field must end exactly where the line does, so a line with an extra column is not
  // kept.
  return at(row.datid, kFields - 2) && at(row.userid, kFields - 1) &&
         (*ends)[kFields - 1] == line.size();
}

const stmtRowCounters& stmtRowCache::Parse(std::string_view line, std::string_view key,
                                           const stmtRawSummary& row) {
  if (next_ == positions_.size()) positions_.emplace_back();
  position& p = positions_[next_++];
  p.counters.Parse(row);
  // A line that cannot be located is still parsed and returned; it just cannot be reused in the
  // next cycle.
  p.kept = !line.empty() && Offset(line, &p.at) && Locate(line, key, row, &p.ends);
  if (p.kept) p.size = static_cast<uint32_t>(line.size());
  return p.counters;
}

void stmtStringSummarySet::Add(const stmtRawSummary& row) {
  stmtRowCounters counters;
  counters.Parse(row);
  Add(row, counters);
}

void stmtStringSummarySet::Add(const stmtRawSummary& row, const stmtRowCounters& counters) {
  // Calls and ids are taken even from a row with a bad counter. The first error then stays, stops
  // further summing and is what Results returns.
  calls += row.calls;
  TakeIDs(datid, userid, row.datid, row.userid);
  if (!err.empty()) return;
  if (!counters.err.empty()) {
    err = counters.err;
    return;
  }
  for (int i = 1; i < kCounters; ++i) sums[i] += counters.v[i];
}

// Gives the same state as Add on an empty set, without the additions.
void stmtStringSummarySet::Set(const stmtRawSummary& row, const stmtRowCounters& counters) {
  calls = row.calls;
  datid = row.datid;
  userid = row.userid;
  err = counters.err;
  if (err.empty()) {
    sums = counters.v;
    sums[kCalls] = 0;  // the calls are kept apart
  } else {
    sums.fill(0);
  }
}

rt::Result<stmtParsedSummary> stmtStringSummarySet::Results() const {
  if (!err.empty()) return rt::Error::New(err);
  stmtParsedSummary out;
  out.v = sums;
  out.v[kCalls] = calls;
  out.datid = datid;
  out.userid = userid;
  return out;
}

// The first call, or a clock that has not moved on, gives rates of 0 and only stores the sums.
// Going from 100 to 160 over 10 seconds gives 6. A drop from 160 to 20, as after a statistics
// reset, gives 0, and the next rate counts from 20.
stmtParsedSummary stmtSummaryDeriv::Derive(const stmtParsedSummary& sums, ts::Ts now) {
  stmtParsedSummary rates;
  const bool later = prev_ts != 0 && now > prev_ts;
  const double seconds = later ? static_cast<double>(now.Sub(prev_ts)) : 1;
  for (int i = 0; i < kCounters; ++i) {
    const double v = sums.v[i];
    rates.v[i] = later && v >= prev[i] ? (v - prev[i]) / seconds : 0;
    prev[i] = v;
  }
  prev_ts = now;
  return rates;
}

rt::Result<telemetry::Specimen> specimenHolder::Specimen() const {
  const rt::Result<std::string>& prefix = PrefixFn->Prefix();
  if (!prefix.ok()) return prefix.error();
  return telemetry::Specimen{*prefix + Suffix, Value, Type};
}

// Each prefix is paired with each positive rate: two prefixes and three positive rates add six
// entries. The entries keep plain pointers to the prefix functions, so prefixes must outlive
// pending.
void addMetrics(std::vector<specimenHolder>& pending, const prefixFuncs& prefixes,
                const stmtParsedSummary& rates) {
  for (const auto& fn : prefixes) {
    for (const suffix& s : kSuffixes) {
      double v = rates.v[s.counter];
      if (v > 0) pending.push_back({fn.get(), s.text, telemetry::kCount, v});  // NaN fails v > 0
    }
  }
}

}  // namespace qx::statements
