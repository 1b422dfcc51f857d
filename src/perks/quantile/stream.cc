#include "perks/quantile/stream.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace qx::quantile {

Stream::Stream(std::initializer_list<double> targets) : Stream(std::vector<double>(targets)) {}

Stream::Stream(std::vector<double> targets) : targets_(std::move(targets)) {
  b_.reserve(kBufferCapacity);
}

double Stream::Invariant(double r) const {
  double m = std::numeric_limits<double>::max();
  for (double q : targets_) {
    double f = q * n_ <= r ? 2 * epsilon_ * r / q : 2 * epsilon_ * (n_ - r) / (1 - q);
    m = std::min(m, f);
  }
  return m;
}

void Stream::Insert(double v) {
  b_.push_back({v, 1, 0});
  sorted_ = false;
  if (b_.size() == kBufferCapacity) {
    Flush();
    Compress();
  }
}

void Stream::SortBuffer() {
  if (sorted_) return;
  // Buffered samples differ only in value, so order among equals is moot.
  std::sort(b_.begin(), b_.end(),
            [](const Sample& a, const Sample& b) { return a.Value < b.Value; });
  sorted_ = true;
}

void Stream::Flush() {
  SortBuffer();
  Merge();
  b_.clear();
}

// Walks the summary once for the whole sorted batch. The running rank r
// counts only entries the summary held before the batch, so later samples
// of the batch see a rank that leaves out the ones inserted before them.
// A sample below every earlier entry knows its rank exactly: Delta 0.
void Stream::Merge() {
  if (b_.empty()) return;
  scratch_.clear();
  scratch_.reserve(l_.size() + b_.size());
  double r = 0;
  size_t i = 0;
  for (const Sample& s : b_) {
    while (i < l_.size() && l_[i].Value <= s.Value) {
      r += l_[i].Width;
      scratch_.push_back(l_[i]);
      ++i;
    }
    if (i < l_.size()) {
      double delta = r == 0 ? 0 : std::floor(Invariant(r)) - 1;
      scratch_.push_back({s.Value, s.Width, delta});
    } else {
      scratch_.push_back({s.Value, s.Width, 0});
    }
    n_ += s.Width;
  }
  scratch_.insert(scratch_.end(), l_.begin() + static_cast<ptrdiff_t>(i), l_.end());
  std::swap(l_, scratch_);
}

// From the top down, folds each entry into the one above it while their
// width and the upper one's uncertainty stay within the invariant.
void Stream::Compress() {
  if (l_.size() < 2) return;
  scratch_.clear();
  Sample x = l_.back();
  double r = n_ - 1 - x.Width;
  for (size_t i = l_.size() - 1; i-- > 0;) {
    const Sample& c = l_[i];
    if (c.Width + x.Width + x.Delta <= Invariant(r)) {
      x.Width += c.Width;
    } else {
      scratch_.push_back(x);
      x = c;
    }
    r -= c.Width;
  }
  scratch_.push_back(x);
  std::reverse(scratch_.begin(), scratch_.end());
  std::swap(l_, scratch_);
}

double Stream::Query(double q) {
  if (l_.empty()) {
    if (b_.empty()) return 0;
    auto i = static_cast<size_t>(static_cast<double>(b_.size()) * q);
    if (i > 0) --i;
    SortBuffer();
    return b_[std::min(i, b_.size() - 1)].Value;
  }
  Flush();
  double t = std::ceil(q * n_);
  t += std::ceil(Invariant(t) / 2);
  const Sample* p = &l_[0];
  double r = 0;
  for (size_t i = 1; i < l_.size(); ++i) {
    const Sample& c = l_[i];
    if (r + c.Width + c.Delta > t) return p->Value;
    r += p->Width;
    p = &c;
  }
  return p->Value;
}

void Stream::Reset() {
  l_.clear();
  b_.clear();
  n_ = 0;
}

}  // namespace qx::quantile
