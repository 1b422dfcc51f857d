// Throughput of the SQL digest over generated corpora, in bytes per second,
// beside libpg_query's normaliser on the same texts when it is installed.
// Every iteration digests a fresh copy: the digest rewrites its buffer.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/digest/digest.h"
#include "core/digest/settings.h"
#include "corpus.h"

#ifdef QX_HAVE_PG_QUERY
extern "C" {
#include <pg_query.h>
}
#endif

namespace qx::bench {
namespace {

constexpr uint32_t kPgFlags = digest::kPgSQL | digest::kAnsiQuotes;

size_t TotalSize(const std::vector<std::string>& texts) {
  size_t n = 0;
  for (const auto& t : texts) n += t.size();
  return n;
}

// Shared body of the digest benchmarks; a limit of -1 means no limit. The limit is set outside the
// state object and outlives this call, so it is put back to -1 at the end and later benchmarks do
// not inherit it.
void RunDigest(benchmark::State& state, const std::vector<std::string>& texts, int64_t limit) {
  digest::SetMaxScanLength(limit);
  size_t longest = 0;
  for (const auto& t : texts) longest = std::max(longest, t.size());
  // One buffer, large enough for the longest text, serves them all, so no allocation for it is
  // timed.
  std::vector<char> buf(longest);
  for (auto _ : state) {
    for (const auto& t : texts) {
      std::memcpy(buf.data(), t.data(), t.size());
      // The span ends at this text's own length, because bytes of a longer earlier text may still
      // lie behind it. The copy above is part of the measured time.
      auto r = digest::Digest(std::span<char>(buf.data(), t.size()), kPgFlags);
      benchmark::DoNotOptimize(r.digest.data());
    }
  }
  // Counts full text lengths even when the limit ends the scan early. An 8 KiB statement under a
  // limit of 2048 counts about four times the bytes that are scanned.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalSize(texts)));
  digest::SetMaxScanLength(-1);
}

// The agent's default scan limit.
constexpr int64_t kAgentLimit = 2048;

void BM_Digest_Pgbench(benchmark::State& s) { RunDigest(s, PgbenchCorpus(), kAgentLimit); }
void BM_Digest_Orm(benchmark::State& s) { RunDigest(s, OrmCorpus(), kAgentLimit); }
void BM_Digest_OrmUnlimited(benchmark::State& s) { RunDigest(s, OrmCorpus(), -1); }
void BM_Digest_MultiRowInsert(benchmark::State& s) { RunDigest(s, MultiRowInsertCorpus(), -1); }
void BM_Digest_Truncated2KiB(benchmark::State& s) { RunDigest(s, LongTextCorpus(), kAgentLimit); }
BENCHMARK(BM_Digest_Pgbench);
BENCHMARK(BM_Digest_Orm);
BENCHMARK(BM_Digest_OrmUnlimited);
BENCHMARK(BM_Digest_MultiRowInsert);
BENCHMARK(BM_Digest_Truncated2KiB);

// Pathological 64 KiB inputs without a scan limit, and the same shapes at
// 16 KiB: the ratio of the two shows how time grows with length.
std::string Cut(const std::string& s, size_t size) { return s.substr(0, std::min(size, s.size())); }

// The text is made and cut once per run, before timing starts. A cut can change the shape:
// DeepNesting at 16 KiB is "SELECT " and 16,377 opening parentheses, with none closed. A text
// shorter than the requested size is used whole.
void RunPathological(benchmark::State& state, std::string (*make)()) {
  RunDigest(state, {Cut(make(), static_cast<size_t>(state.range(0)))}, -1);
}
// The name serves both as the benchmark's suffix and as the generator to call, so it must be a
// function from corpus.h that takes no arguments.
#define QX_PATHOLOGICAL(name)                                                    \
  void BM_Pathological_##name(benchmark::State& s) { RunPathological(s, name); } \
  BENCHMARK(BM_Pathological_##name)->Arg(16 << 10)->Arg(64 << 10)
QX_PATHOLOGICAL(RepeatedGroups);
QX_PATHOLOGICAL(DistinctGroups);
QX_PATHOLOGICAL(DeepNesting);
QX_PATHOLOGICAL(DeepSubqueries);
QX_PATHOLOGICAL(UnterminatedQuote);
QX_PATHOLOGICAL(BackslashRuns);

#ifdef QX_HAVE_PG_QUERY
// Needs no fresh copy, since the normaliser reads a constant string and returns its own result.
// Freeing that result is timed along with making it.
void RunPgQuery(benchmark::State& state, const std::vector<std::string>& texts) {
  for (auto _ : state) {
    for (const auto& t : texts) {
      PgQueryNormalizeResult r = pg_query_normalize(t.c_str());
      benchmark::DoNotOptimize(r.normalized_query);
      pg_query_free_normalize_result(r);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalSize(texts)));
}
void BM_PgQuery_Pgbench(benchmark::State& s) { RunPgQuery(s, PgbenchCorpus()); }
void BM_PgQuery_Orm(benchmark::State& s) { RunPgQuery(s, OrmCorpus()); }
void BM_PgQuery_MultiRowInsert(benchmark::State& s) { RunPgQuery(s, MultiRowInsertCorpus()); }
// No scan limit applies here, whereas BM_Digest_Truncated2KiB stops at 2 KiB of the same texts.
// Both count the full bytes, so the two rates do not stand for equal work.
void BM_PgQuery_LongText(benchmark::State& s) { RunPgQuery(s, LongTextCorpus()); }
BENCHMARK(BM_PgQuery_Pgbench);
BENCHMARK(BM_PgQuery_Orm);
BENCHMARK(BM_PgQuery_MultiRowInsert);
BENCHMARK(BM_PgQuery_LongText);
#endif

}  // namespace
}  // namespace qx::bench
