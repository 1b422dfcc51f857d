// A targeted-quantile stream: the biased-quantile summary of Cormode, Korn,
// Muthukrishnan and Srivastava (CKMS) behind a buffer of 500 values that is
// merged into the summary in sorted batches.
//
// The summary keeps entries {Value, Width, Delta}: Width observations stand
// for the entry, Delta bounds the uncertainty of its rank. The invariant
// function f(r) for the targets q1..qk allows, at rank r of n, an error of
// 2*eps*r/q above the target and 2*eps*(n-r)/(1-q) below it; compressing
// folds neighbours while their combined width stays within it.
//
// Until the first full buffer, Query answers exactly from the buffer. A
// Query after that merges the pending values without compressing. Not safe
// for concurrent use: one task owns a stream.
#ifndef QX_PERKS_QUANTILE_STREAM_H_
#define QX_PERKS_QUANTILE_STREAM_H_

#include <cstddef>
#include <initializer_list>
#include <vector>

namespace qx::quantile {

struct Sample {
  double Value = 0;
  double Width = 0;  // observations the entry stands for
  double Delta = 0;  // uncertainty of its rank
};

// Ordered by Value ascending once sorted.
using Samples = std::vector<Sample>;

class Stream {
 public:
  static constexpr size_t kBufferCapacity = 500;

  // Each target in (0, 1); epsilon starts at 0.01.
  Stream(std::initializer_list<double> targets);
  explicit Stream(std::vector<double> targets);

  // Adds one observation.
  void Insert(double v);
  // The estimated value at quantile q; 0 when nothing was inserted.
  double Query(double q);
  // Later merges and compressions use `epsilon`.
  void SetEpsilon(double epsilon) { epsilon_ = epsilon; }
  // Empties the summary and the buffer; targets, epsilon and the sorted
  // flag stay.
  void Reset();

  // The summary's entries (for tests and benchmarks).
  size_t SummarySize() const { return l_.size(); }
  // Total width merged into the summary so far.
  double Count() const { return n_; }

 private:
  double Invariant(double r) const;
  void SortBuffer();
  void Flush();
  void Merge();
  void Compress();

  std::vector<double> targets_;
  double epsilon_ = 0.01;
  double n_ = 0;
  Samples l_;  // the summary, Value ascending
  Samples b_;  // the buffer
  bool sorted_ = true;
  Samples scratch_;  // reused by Merge and Compress
};

// A stream for the given targets, epsilon 0.01.
inline Stream NewTargeted(std::initializer_list<double> targets) { return Stream(targets); }

}  // namespace qx::quantile

#endif  // QX_PERKS_QUANTILE_STREAM_H_
