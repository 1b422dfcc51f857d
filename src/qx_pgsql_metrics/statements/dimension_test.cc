// Row records, accumulators and dimensions without a server: what a cycle
// sums, derives and names.
#include "qx_pgsql_metrics/statements/dimension.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/telemetry/timeseries/deriver.h"
#include "dbcontrol/pq/number_texts_test_util.h"
#include "qx_pgsql_metrics/collector_test_util.h"
#include "rt/fmt.h"

namespace qx::statements {
namespace {

class namePrefix final : public prefixFunc {
 public:
  explicit namePrefix(std::string p) : p_(std::move(p)) {}
  rt::Result<std::string> Resolve() override { return p_; }

 private:
  std::string p_;
};

prefixFuncs KeyPrefix(const std::string& key, IDProvider*) {
  return {std::make_shared<namePrefix>("k." + key)};
}

// A raw row views its texts, which the driver keeps until the next row is
// read; here they are kept to the end of the process.
std::string_view Kept(const std::string& s) {
  static auto* kept = new std::set<std::string>();
  return *kept->insert(s).first;
}

// A raw row: calls, then the other 14 counters all as `other`.
stmtRawSummary Raw(double calls, const std::string& other, const std::string& datid = "5",
                   const std::string& userid = "10") {
  stmtRawSummary r;
  r.calls = calls;
  r.raw.fill(Kept(other));
  r.datid = Kept(datid);
  r.userid = Kept(userid);
  return r;
}

stmtParsedSummary Parsed(double calls, double other, const std::string& datid = "5",
                         const std::string& userid = "10") {
  stmtParsedSummary p;
  p.v.fill(other);
  p.v[kCalls] = calls;
  p.datid = datid;
  p.userid = userid;
  return p;
}

// Name to value of the pending metrics.
std::map<std::string, double> Resolve(const std::vector<specimenHolder>& pending) {
  std::map<std::string, double> out;
  for (const auto& p : pending) {
    auto s = p.Specimen();
    EXPECT_TRUE(s.ok());
    if (s.ok()) out[s->Name] += s->Value;
  }
  return out;
}

TEST(Summaries, RowsOfOneKeyAreSummedInEveryMode) {
  for (int mode : {OptimizationType::kCpu, OptimizationType::kMem, OptimizationType::kBoth}) {
    OptimizationType opt{mode};
    SCOPED_TRACE(opt.String());
    dimension d("Query", nullptr, opt, KeyPrefix);
    // Seen at 100 with the sums 0, then three rows at 101.
    d.StartCycle(100);
    if (mode == OptimizationType::kMem) {
      d.Aggregate("k", Parsed(0, 0, "", ""));
    } else {
      d.Aggregate("k", Raw(0, "0", "", ""));
    }
    std::vector<specimenHolder> pending;
    d.DeriveMetrics(pending);
    EXPECT_TRUE(pending.empty());
    d.StartCycle(101);
    for (int i = 1; i <= 3; ++i) {
      if (mode == OptimizationType::kMem) {
        d.Aggregate("k", Parsed(i, i * 1.5, "", ""));
      } else {
        d.Aggregate("k", Raw(i, rt::Sprintf("%g", i * 1.5), "", ""));
      }
    }
    d.DeriveMetrics(pending);
    auto got = Resolve(pending);
    EXPECT_EQ(got["k.k.tput"], 6);
    EXPECT_EQ(got["k.k.time_us"], 9);
    EXPECT_EQ(got["k.k.blk_write_time.tput"], 9);
    EXPECT_EQ(got.size(), 15u);
    EXPECT_TRUE(d.CheckinOk());
  }
}

TEST(Summaries, AccumulatorsKeepTheFirstIdsAndAddMetricsKeepsSuffixOrder) {
  stmtStringSummarySet set;
  set.Add(Raw(1, "1", "", ""));
  set.Add(Raw(1, "1", "7", "8"));
  set.Add(Raw(1, "1", "9", "9"));
  EXPECT_EQ(set.datid, "7");
  EXPECT_EQ(set.userid, "8");
  stmtParsedSummary acc;
  acc.Add(Parsed(1, 1, "3", "4"));
  acc.Add(Parsed(1, 1, "5", "6"));
  EXPECT_EQ(acc.datid, "3");
  EXPECT_EQ(acc.userid, "4");

  stmtParsedSummary rates;
  rates.v[kCalls] = 2;
  rates.v[kTotalTime] = 5;
  rates.v[kRows] = -1;                                               // negative: nothing
  rates.v[kBlkReadTime] = std::numeric_limits<double>::quiet_NaN();  // NaN: nothing
  std::vector<specimenHolder> pending;
  const prefixFuncs ab{std::make_shared<namePrefix>("a"), std::make_shared<namePrefix>("b")};
  addMetrics(pending, ab, rates);
  std::vector<std::string> names;
  for (const auto& p : pending) names.push_back(p.Specimen()->Name);
  EXPECT_EQ(names, (std::vector<std::string>{"a.time_us", "a.tput", "b.time_us", "b.tput"}));
  EXPECT_EQ(pending[0].Type, 'c');
}

// A key's derivers share one remembered second; every counter must still
// derive exactly as a deriver of its own fed the same values.
TEST(Summaries, KeyDeriversMatchOneDeriverPerCounter) {
  std::mt19937 rng(7);
  stmtSummaryDeriv key;
  std::array<timeseries::Deriver, kCounters> own;
  uint32_t now = 100;
  stmtParsedSummary sums;
  for (int step = 0; step < 2000; ++step) {
    // Seconds that stay, go on or go back; counters that grow, stay or fall.
    const int dt = static_cast<int>(rng() % 5) - 1;
    now = static_cast<uint32_t>(static_cast<int>(now) + dt);
    if (rng() % 4 == 0) {
      key.Advance(now);
      for (auto& d : own) d.Advance(now);
      continue;
    }
    for (double& v : sums.v) v = std::max(0.0, v + static_cast<double>(rng() % 7) - 1.5);
    stmtParsedSummary rates = key.Derive(sums, now);
    for (int i = 0; i < kCounters; ++i) {
      ASSERT_EQ(rates.v[i], own[i].Feed(sums.v[i], now)) << "step " << step << " counter " << i;
    }
  }
}

// The metrics of a key share its prefix: it is worked out once.
TEST(Summaries, APrefixIsResolvedOnce) {
  struct counting final : prefixFunc {
    int* n;
    explicit counting(int* c) : n(c) {}
    rt::Result<std::string> Resolve() override {
      ++*n;
      return std::string("p");
    }
  };
  int resolved = 0;
  stmtParsedSummary rates;
  rates.v.fill(1);
  std::vector<specimenHolder> pending;
  const prefixFuncs one{std::make_shared<counting>(&resolved)};
  addMetrics(pending, one, rates);
  ASSERT_EQ(pending.size(), static_cast<size_t>(kCounters));
  for (const auto& p : pending) EXPECT_EQ(p.Specimen()->Name.substr(0, 2), "p.");
  EXPECT_EQ(resolved, 1);
}

// A provider whose answers the test gives, counting the lookups.
class answeringProvider final : public IDProvider {
 public:
  std::shared_ptr<idNode> ID(std::string_view key) override {
    ++asked[std::string(key)];
    std::shared_ptr<idNode>& n = nodes[std::string(key)];
    if (!n) Answer(std::string(key), rt::Sprint("name", key));
    return n;
  }
  void Close() override {}
  // A new answer for `key`, as a provider that dropped the key gives.
  void Answer(const std::string& key, std::string id, rt::Error err = {}) {
    auto n = std::make_shared<idNode>();
    n->id = std::move(id);
    n->err = std::move(err);
    n->Fire();
    if (nodes[key]) nodes[key]->Drop();
    nodes[key] = n;
  }
  std::map<std::string, int> asked;
  std::map<std::string, std::shared_ptr<idNode>> nodes;
};

// A key keeps its prefixes from cycle to cycle. It asks its provider again
// only once the provider has dropped its answer, and is then named by the
// new one.
TEST(Dimension, KeptPrefixesAskAgainWhenTheProviderDropsTheAnswer) {
  answeringProvider roles;
  dimension d("User", &roles, OptimizationType{OptimizationType::kCpu}, userPrefixFuncFactory);
  double calls = 0;
  auto cycle = [&](int second, bool runs) {
    if (runs) ++calls;
    d.StartCycle(ts::Ts(1'700'000'000 + second));
    d.Aggregate("10", Raw(calls, "0"));
    std::vector<specimenHolder> pending;
    d.DeriveMetrics(pending);
    for (const specimenHolder& p : pending) p.PrefixFn->Start();
    return Resolve(pending);
  };
  using names = std::map<std::string, double>;
  EXPECT_EQ(cycle(0, true), names{});  // the first sums give no rates
  EXPECT_EQ(cycle(1, true), (names{{"host.users.name10.tput", 1}}));
  EXPECT_EQ(cycle(2, true), (names{{"host.users.name10.tput", 1}}));
  EXPECT_EQ(roles.asked["10"], 1);
  EXPECT_EQ(cycle(3, false), names{});  // not derived
  roles.Answer("10", "renamed");
  EXPECT_EQ(roles.asked["10"], 1);
  EXPECT_EQ(cycle(4, true), (names{{"host.users.renamed.tput", 1}}));
  roles.Answer("10", "", ErrNotFound());
  EXPECT_EQ(cycle(5, true), (names{{"host.users.unknown_user.tput", 1}}));
  EXPECT_EQ(cycle(6, true), (names{{"host.users.unknown_user.tput", 1}}));
  roles.Answer("10", "back");
  EXPECT_EQ(cycle(7, true), (names{{"host.users.back.tput", 1}}));
  EXPECT_EQ(roles.asked["10"], 4);
}

TEST(Dimension, ABadCounterFailsItsKeyOnly) {
  auto lines = testutil::LogLines::Install(4);
  testutil::RestoreStderr restore;
  dimension d("Query", nullptr, OptimizationType{OptimizationType::kCpu}, KeyPrefix);
  d.StartCycle(100);
  d.Aggregate("bad", Raw(1, "1"));
  d.Aggregate("good", Raw(1, "1"));
  std::vector<specimenHolder> pending;
  d.DeriveMetrics(pending);
  d.StartCycle(101);
  d.Aggregate("bad", Raw(2, "x"));
  d.Aggregate("good", Raw(2, "2"));
  d.DeriveMetrics(pending);
  auto got = Resolve(pending);
  EXPECT_EQ(got["k.good.tput"], 1);
  EXPECT_EQ(got.count("k.bad.tput"), 0u);
  EXPECT_FALSE(d.CheckinOk());
  EXPECT_EQ(lines->Count("Dimension Query: Error retrieving results: converting \"x\" to float64"),
            1)
      << testutil::Join(lines->Lines());
  // The failed key kept its old calls: once it parses, its growth counts.
  pending.clear();
  d.StartCycle(102);
  d.Aggregate("bad", Raw(2, "3"));
  d.Aggregate("good", Raw(2, "2"));
  d.DeriveMetrics(pending);
  EXPECT_EQ(Resolve(pending)["k.bad.tput"], 1);
  EXPECT_TRUE(d.CheckinOk());
}

TEST(Dimension, CyclesOfCallsAndMissingKeys) {
  dimension d("Query", nullptr, OptimizationType{OptimizationType::kCpu}, KeyPrefix);
  d.SetTotals(totalPrefixFuncFactory("", nullptr));
  struct Cycle {
    uint32_t now;
    std::map<std::string, std::pair<double, std::string>> rows;  // key: calls, counters
    std::map<std::string, double> want;                          // a few names
    int unaffected;
  };
  const std::vector<Cycle> cycles = {
      {100, {{"a", {10, "10"}}, {"b", {5, "5"}}}, {}, 0},
      // a grew by 30 calls; b unchanged (its texts differ, but are not parsed)
      {101,
       {{"a", {40, "40"}}, {"b", {5, "x"}}},
       {{"k.a.tput", 30}, {"host.totals.queries.tput", 30}},
       0},
      // a's counters fell (a reset): rate 0; b is missing
      {102, {{"a", {2, "2"}}}, {}, 1},
      // b's growth since 100 counts over the second since its last advance
      {103,
       {{"a", {5, "5"}}, {"b", {8, "8"}}},
       {{"k.a.tput", 3}, {"k.b.tput", 3}, {"host.totals.queries.tput", 6}},
       0},
  };
  for (const Cycle& c : cycles) {
    SCOPED_TRACE(c.now);
    d.StartCycle(c.now);
    for (const auto& [key, row] : c.rows) d.Aggregate(key, Raw(row.first, row.second));
    std::vector<specimenHolder> pending;
    d.DeriveMetrics(pending);
    auto got = Resolve(pending);
    for (const auto& [name, v] : c.want) EXPECT_EQ(got[name], v) << name;
    if (c.want.empty()) {
      EXPECT_TRUE(got.empty());
    }
    EXPECT_EQ(d.Unaffected(), c.unaffected);
    EXPECT_TRUE(d.CheckinOk());
    EXPECT_EQ(d.Tracked(), 2u);
  }
}

TEST(Dimension, TotalsAddUpInTheOrderOfTheKeys) {
  // 1e16 + 1 + 1 is 1e16 in that order, 1e16 + 2 in another: the total is
  // what the points of one name, summed in the order of the keys, give.
  dimension d("Query", nullptr, OptimizationType{OptimizationType::kMem}, KeyPrefix);
  d.SetTotals(totalPrefixFuncFactory("", nullptr));
  std::vector<specimenHolder> pending;
  d.StartCycle(100);
  for (const char* k : {"big", "one", "two"}) d.Aggregate(k, Parsed(0, 0));
  d.DeriveMetrics(pending);
  d.StartCycle(101);
  d.Aggregate("big", Parsed(1e16, 0));
  d.Aggregate("one", Parsed(1, 0));
  d.Aggregate("two", Parsed(1, 0));
  pending.clear();
  d.DeriveMetrics(pending);
  double want = 1e16;
  want += 1;
  want += 1;
  auto got = Resolve(pending);
  EXPECT_EQ(got["host.totals.queries.tput"], want);
  EXPECT_EQ(got.count("host.totals.queries.time_us"), 0u);  // no time: no metric
}

TEST(Dimension, TheSlotLimitBoundsTrackedKeysAndEmptyKeysAddNothing) {
  dimension d("Query", nullptr, OptimizationType{OptimizationType::kMem}, KeyPrefix);
  d.SetTrackerLimit(2);
  d.StartCycle(100);
  for (const char* k : {"a", "b", "c", ""}) d.Aggregate(k, Parsed(1, 1));
  std::vector<specimenHolder> pending;
  d.DeriveMetrics(pending);
  EXPECT_EQ(d.Tracked(), 2u);

  dimension users("User", nullptr, OptimizationType{OptimizationType::kMem}, KeyPrefix);
  users.SetTrackerLimit(0);  // no bound
  users.StartCycle(100);
  for (const char* k : {"a", "b", "c"}) users.Aggregate(k, Parsed(1, 1));
  users.DeriveMetrics(pending);
  EXPECT_EQ(users.Tracked(), 3u);
}

TEST(Summaries, RowCountersParseAsTheDriverDoes) {
  // Every counter gives the driver's very double, or its error.
  for (const char* text : pq::testutil::kNumberTexts) {
    SCOPED_TRACE(text);
    stmtRowCounters got;
    got.Parse(Raw(4, text));
    double want = 0;
    std::string why = pq::ScanDouble(text, &want);
    EXPECT_EQ(got.err, why);
    EXPECT_EQ(got.v[kCalls], 4);
    if (why.empty()) {
      for (int i = 1; i < kCounters; ++i) {
        EXPECT_EQ(std::bit_cast<uint64_t>(got.v[i]), std::bit_cast<uint64_t>(want));
      }
    }
  }
}

// Splits `line` at its tabs as the driver does a line without escapes, the
// texts viewing the line: the key, the calls as a number, the rest.
bool ScanLine(std::string_view line, std::string_view* key, stmtRawSummary* row) {
  std::vector<std::string_view> f;
  size_t begin = 0;
  for (size_t tab; (tab = line.find('\t', begin)) != std::string_view::npos; begin = tab + 1) {
    f.push_back(line.substr(begin, tab - begin));
  }
  f.push_back(line.substr(begin));
  if (f.size() != kRecordTargets + 1) return false;
  *key = f[0];
  if (!pq::ScanDouble(f[1], &row->calls).empty()) return false;
  for (int i = 0; i < kCounters - 1; ++i) row->raw[i] = f[2 + i];
  row->datid = f[kRecordTargets - 1];
  row->userid = f[kRecordTargets];
  return true;
}

// A row's line; a key ending in 4 marks a row whose sixth counter is sent
// escaped (here: behind a backslash), so its text is not a view of the line.
std::string Line(const std::array<std::string, kRecordTargets + 1>& r) {
  std::string line = r[0];
  for (size_t f = 1; f < r.size(); ++f)
    line += (f == 7 && r[0].back() == '4' ? "\t\\" : "\t") + r[f];
  return line;
}

// The row of `line` as the driver scans it; false when the calls fail.
bool Scan(std::string_view line, std::string_view* key, stmtRawSummary* row, std::string* decoded) {
  if (!ScanLine(line, key, row)) return false;
  if (key->back() == '4') {
    *decoded = std::string(row->raw[5].substr(1));
    row->raw[5] = *decoded;
  }
  return true;
}

// A read as the driver holds it: the lines of the first `n` rows, each
// ended by '\n', in one buffer, and views of them.
struct aRead {
  std::string data;
  std::vector<std::string_view> lines;
};
void ReadOf(const std::vector<std::array<std::string, kRecordTargets + 1>>& rows, size_t n,
            aRead* read) {
  std::vector<size_t> sizes;
  for (size_t i = 0; i < n; ++i) {
    const std::string line = Line(rows[i]);
    sizes.push_back(line.size());
    read->data += line + "\n";
  }
  size_t at = 0;
  for (size_t size : sizes) {
    read->lines.push_back(std::string_view(read->data).substr(at, size));
    at += size + 1;
  }
}

TEST(Summaries, TheRowCacheGivesWhatScanningAndParsingGive) {
  // Rows that stay, change a text (to one of another length, or a digit),
  // move to another position, come and go, whose texts fail, and rows
  // with a text decoded apart from the line.
  std::vector<std::string> texts(std::begin(pq::testutil::kNumberTexts),
                                 std::end(pq::testutil::kNumberTexts));
  texts.push_back("");
  texts.push_back("0");
  texts.push_back("12.5");
  std::mt19937 gen(7);
  auto pick = [&] { return texts[gen() % texts.size()]; };
  std::vector<std::array<std::string, kRecordTargets + 1>> rows(40);
  for (size_t r = 0; r < rows.size(); ++r) {
    for (std::string& t : rows[r]) t = gen() % 4 == 0 ? pick() : "7";
    rows[r][0] = rt::Sprint("10,5,", r);
    rows[r][1] = "3";
  }
  stmtRowCache cache;
  int reused = 0, scanned = 0;
  for (int cycle = 0; cycle < 300; ++cycle) {
    SCOPED_TRACE(cycle);
    for (auto& r : rows) {
      if (gen() % 10 == 0) r[2 + gen() % (kCounters - 1)] = pick();
      std::string& t = r[gen() % r.size()];
      const size_t k = t.empty() ? 0 : gen() % t.size();
      if (gen() % 10 == 0 && !t.empty() && t[k] >= '0' && t[k] <= '9') {
        t[k] = static_cast<char>('0' + (t[k] - '0' + 1) % 10);
      }
    }
    if (gen() % 5 == 0) std::rotate(rows.begin(), rows.begin() + 1, rows.end());
    const size_t n = cycle % 7 == 6 ? gen() % rows.size() : rows.size();
    aRead read;
    ReadOf(rows, n, &read);
    if (cycle % 11 == 10) cache.StartCycle("");  // a read not kept
    cache.StartCycle(read.data);
    for (size_t i = 0; i < n; ++i) {
      const std::string_view line = read.lines[i];
      std::string_view want_key;
      stmtRawSummary want;
      std::string decoded;
      ASSERT_TRUE(Scan(line, &want_key, &want, &decoded));
      stmtRowCounters want_counters;
      want_counters.Parse(want);

      std::string_view key;
      stmtRawSummary got;
      const stmtRowCounters* counters = cache.Reuse(line, &key, &got);
      if (counters != nullptr) {
        ++reused;
        EXPECT_EQ(key, want_key);
        EXPECT_EQ(got.calls, want.calls);
        for (int c = 0; c < kCounters - 1; ++c) EXPECT_EQ(got.raw[c], "") << c;
        EXPECT_EQ(got.datid, want.datid);
        EXPECT_EQ(got.userid, want.userid);
      } else {
        ++scanned;
        counters = &cache.Parse(line, want_key, want);
      }
      ASSERT_EQ(counters->err, want_counters.err) << i;
      if (!want_counters.err.empty()) continue;
      for (int c = 0; c < kCounters; ++c) {
        ASSERT_EQ(std::bit_cast<uint64_t>(counters->v[c]),
                  std::bit_cast<uint64_t>(want_counters.v[c]))
            << i;
      }
    }
    cache.Keep(std::move(read.data));
  }
  EXPECT_GT(reused, 0);
  EXPECT_GT(scanned, 0);

  // The same read again: after a read that kept its own data, every row
  // but the escaped ones comes again; after one that kept none, or other
  // data, none does.
  enum { kNone, kOwn, kCopy };
  auto read_all = [&](int keep) {
    aRead read;
    ReadOf(rows, rows.size(), &read);
    cache.StartCycle(read.data);
    int again = 0, escaped = 0;
    for (std::string_view line : read.lines) {
      std::string_view key;
      stmtRawSummary row;
      std::string decoded;
      EXPECT_TRUE(Scan(line, &key, &row, &decoded));
      if (cache.Reuse(line, &key, &row) != nullptr) {
        ++again;
      } else {
        (void)cache.Parse(line, key, row);
        escaped += key.back() == '4' ? 1 : 0;
      }
    }
    if (keep == kOwn) cache.Keep(std::move(read.data));
    if (keep == kCopy) cache.Keep(std::string(read.data));
    return std::pair<int, int>(again, escaped);
  };
  read_all(kOwn);
  auto [again, escaped] = read_all(kCopy);
  EXPECT_GT(escaped, 0);
  EXPECT_EQ(again + escaped, static_cast<int>(rows.size()));
  EXPECT_EQ(read_all(kOwn).first, 0);
  EXPECT_GT(read_all(kNone).first, 0);
  EXPECT_EQ(read_all(kOwn).first, 0);
  // Two reads kept: the one before the last is the spare buffer.
  read_all(kOwn);
  aRead same;
  ReadOf(rows, rows.size(), &same);
  EXPECT_EQ(cache.TakeSpare(), same.data);
  EXPECT_EQ(cache.TakeSpare(), "");
}

// The three dimensions of a collector, named by key.
struct threeDimensions {
  dimension user{"User", nullptr, OptimizationType{OptimizationType::kCpu}, KeyPrefix};
  dimension query{"Query", nullptr, OptimizationType{OptimizationType::kCpu}, KeyPrefix};
  dimension db{"Database", nullptr, OptimizationType{OptimizationType::kCpu}, KeyPrefix};

  void StartCycle(ts::Ts now) {
    user.StartCycle(now);
    query.StartCycle(now);
    db.StartCycle(now);
  }
  void Aggregate(std::string_view key, const stmtRawSummary& row, const stmtRowCounters& counters,
                 bool again) {
    user.Aggregate(row.userid, row, counters, again);
    query.Aggregate(key, row, counters, again);
    db.Aggregate(row.datid, row, counters, again);
  }
  // Name, value (as bits) and type of every pending metric, in order.
  std::vector<std::string> Derive() {
    std::vector<specimenHolder> pending;
    user.DeriveMetrics(pending);
    query.DeriveMetrics(pending);
    db.DeriveMetrics(pending);
    std::vector<std::string> out;
    for (const specimenHolder& p : pending) {
      out.push_back(rt::Sprint(*p.PrefixFn->Prefix(), p.Suffix, " ",
                               std::bit_cast<uint64_t>(p.Value), " ", p.Type));
    }
    out.push_back(rt::Sprint(query.Tracked(), " ", query.Unaffected(), " ", user.CheckinOk(),
                             query.CheckinOk(), db.CheckinOk()));
    return out;
  }
};

TEST(Summaries, RowsReadAgainDeriveWhatScannedRowsDerive) {
  // One collector's dimensions fed through the row cache, told which rows
  // came again, and another's fed every row scanned afresh, over the same
  // reads. Keys of one row and of two; rows that stay, change, move, come
  // and go, and counters that fail to parse; a slot limit evicts keys.
  auto lines = testutil::LogLines::Install(4);
  testutil::RestoreStderr restore;
  std::mt19937 gen(11);
  auto text = [&] {
    const uint32_t r = gen() % 20;
    return r == 0 ? std::string("x") : r < 8 ? rt::Sprint(gen() % 1000, ".5") : std::string("7");
  };
  std::vector<std::array<std::string, kRecordTargets + 1>> rows(40);
  for (size_t r = 0; r < rows.size(); ++r) {
    for (std::string& t : rows[r]) t = text();
    rows[r][0] = rt::Sprint("10,5,", r % 30);  // rows 30 to 39 share a key
    rows[r][1] = "1";
    rows[r][kRecordTargets - 1] = rt::Sprint(5 + r % 2);
    rows[r][kRecordTargets] = rt::Sprint(10 + r % 3);
  }
  stmtRowCache cache;
  threeDimensions cached, scanned;
  cached.query.SetTrackerLimit(25);
  scanned.query.SetTrackerLimit(25);
  int again = 0;
  for (int cycle = 1; cycle <= 300; ++cycle) {
    SCOPED_TRACE(cycle);
    for (auto& r : rows) {
      if (gen() % 4 == 0) r[1] = rt::Sprint(std::stoi(r[1]) + 1 + gen() % 3);
      if (gen() % 10 == 0) r[2 + gen() % (kCounters - 1)] = text();
    }
    if (gen() % 6 == 0) std::swap(rows[gen() % rows.size()], rows[gen() % rows.size()]);
    const size_t n = cycle % 7 == 6 ? gen() % rows.size() : rows.size();
    const ts::Ts now = ts::Ts(1'700'000'000 + cycle);
    cached.StartCycle(now);
    scanned.StartCycle(now);
    aRead read;
    ReadOf(rows, n, &read);
    cache.StartCycle(read.data);
    // Rows without keys shift the other rows' positions from cycle to
    // cycle: the reference finds its keys without the last cycle's help.
    const stmtRawSummary keyless = Raw(1, "1", "", "");
    for (int i = 0; i < cycle % 3; ++i) scanned.Aggregate("", keyless, stmtRowCounters(), false);
    for (size_t i = 0; i < n; ++i) {
      const std::string_view line = read.lines[i];
      std::string_view key;
      stmtRawSummary row;
      std::string decoded;
      ASSERT_TRUE(Scan(line, &key, &row, &decoded));
      stmtRowCounters counters;
      counters.Parse(row);
      scanned.Aggregate(key, row, counters, false);

      std::string_view cached_key;
      stmtRawSummary cached_row;
      const stmtRowCounters* reused = cache.Reuse(line, &cached_key, &cached_row);
      if (reused != nullptr) {
        ++again;
        cached.Aggregate(cached_key, cached_row, *reused, true);
      } else {
        cached.Aggregate(key, row, cache.Parse(line, key, row), false);
      }
    }
    cache.Keep(std::move(read.data));
    ASSERT_EQ(cached.Derive(), scanned.Derive());
  }
  EXPECT_GT(again, 3000);
}

}  // namespace
}  // namespace qx::statements
