// Generated statement corpora for the digest benchmarks. Deterministic: the
// same corpus every run.
#ifndef QX_BENCH_DIGEST_CORPUS_H_
#define QX_BENCH_DIGEST_CORPUS_H_

#include <string>
#include <vector>

namespace qx::bench {

std::vector<std::string> PgbenchCorpus();         // the five pgbench statements, varied values
std::vector<std::string> OrmCorpus();             // tagged SELECTs with long IN lists
std::vector<std::string> MultiRowInsertCorpus();  // INSERT ... VALUES with many rows
std::vector<std::string> LongTextCorpus();        // 8 KiB statements (cut at 2 KiB)

// 64 KiB pathological inputs, by name.
std::string RepeatedGroups();  // (?),(?),... collapsing groups
std::string DistinctGroups();  // (a1) or (b2) ... groups that never collapse
std::string DeepNesting();     // nested parentheses
std::string DeepSubqueries();  // nested sub-queries
std::string UnterminatedQuote();
std::string BackslashRuns();

}  // namespace qx::bench

#endif  // QX_BENCH_DIGEST_CORPUS_H_
