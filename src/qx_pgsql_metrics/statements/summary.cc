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

std::vector<pq::Dest> stmtParsedSummary::QueryParams() {
  std::vector<pq::Dest> t;
  t.reserve(kRecordTargets);
  for (double& x : v) t.emplace_back(x);
  t.emplace_back(datid);
  t.emplace_back(userid);
  return t;
}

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

void stmtRowCounters::Parse(const stmtRawSummary& row) {
  v[kCalls] = row.calls;
  err.clear();
  for (int i = 1; i < kCounters; ++i) {
    if (pq::ParsePlainDouble(row.raw[i - 1], &v[i])) continue;
    std::string why = pq::ScanDouble(row.raw[i - 1], &v[i]);
    if (!why.empty()) {
      err = std::move(why);
      return;
    }
  }
}

void stmtRowCounterCache::StartCycle() {
  positions_.resize(next_);
  next_ = 0;
  last_.swap(texts_);
  texts_.clear();
}

namespace {

// Whether the texts lie one byte apart, as the fields of one line do.
bool Adjacent(const stmtRawSummary& row) {
  for (int i = 1; i < kCounters - 1; ++i) {
    const std::string_view before = row.raw[i - 1];
    if (reinterpret_cast<uintptr_t>(before.data()) + before.size() + 1 !=
        reinterpret_cast<uintptr_t>(row.raw[i].data())) {
      return false;
    }
  }
  return true;
}

}  // namespace

const stmtRowCounters& stmtRowCounterCache::Parse(const stmtRawSummary& row) {
  if (next_ == positions_.size()) positions_.emplace_back();
  position& p = positions_[next_++];
  // Field i of a position is at [begin(i), ends[i]) of its run, one
  // separator after the one before it.
  bool same = p.parsed;
  uint32_t begin = 0;
  for (int i = 0; same && i < kCounters - 1; ++i) {
    same = p.ends[i] - begin == row.raw[i].size();
    begin = p.ends[i] + 1;
  }
  const bool adjacent = Adjacent(row);
  const uint32_t run = p.ends[kCounters - 2];
  if (same && adjacent) {
    // With every length equal, equal runs are equal texts.
    same = std::string_view(row.raw[0].data(), run) == std::string_view(last_).substr(p.at, run);
  } else if (same) {
    begin = 0;
    for (int i = 0; same && i < kCounters - 1; ++i) {
      same = std::string_view(last_).substr(p.at + begin, p.ends[i] - begin) == row.raw[i];
      begin = p.ends[i] + 1;
    }
  }
  // The run goes on into this read's texts either way.
  p.at = static_cast<uint32_t>(texts_.size());
  if (same) {
    texts_.append(row.raw[0].data(), adjacent ? run : 0);
    if (!adjacent) {
      for (int i = 0; i < kCounters - 1; ++i) {
        if (i > 0) texts_.push_back('\t');
        texts_.append(row.raw[i]);
      }
    }
    p.counters.v[kCalls] = row.calls;
    return p.counters;
  }
  for (int i = 0; i < kCounters - 1; ++i) {
    if (i > 0) texts_.push_back('\t');
    texts_.append(row.raw[i]);
    p.ends[i] = static_cast<uint32_t>(texts_.size()) - p.at;
  }
  p.counters.Parse(row);
  p.parsed = true;
  return p.counters;
}

void stmtStringSummarySet::Add(const stmtRawSummary& row) {
  stmtRowCounters counters;
  counters.Parse(row);
  Add(row, counters);
}

void stmtStringSummarySet::Add(const stmtRawSummary& row, const stmtRowCounters& counters) {
  calls += row.calls;
  TakeIDs(datid, userid, row.datid, row.userid);
  if (!err.empty()) return;
  if (!counters.err.empty()) {
    err = counters.err;
    return;
  }
  for (int i = 1; i < kCounters; ++i) sums[i] += counters.v[i];
}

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

void addMetrics(std::vector<specimenHolder>& pending, const prefixFuncs& prefixes,
                const stmtParsedSummary& rates) {
  for (const auto& fn : prefixes) {
    for (const suffix& s : kSuffixes) {
      double v = rates.v[s.counter];
      if (v > 0) pending.push_back({fn, s.text, telemetry::kCount, v});  // NaN fails v > 0
    }
  }
}

}  // namespace qx::statements
