// A list of buffer positions that lives inline until it outgrows a few
// entries, so that digesting ordinary statements allocates nothing for it.
#ifndef QX_CORE_DIGEST_POS_LIST_H_
#define QX_CORE_DIGEST_POS_LIST_H_

#include <cstddef>
#include <vector>

#include "core/digest/bytes.h"

namespace qx::digest::internal {

class PosList {
 public:
  Pos size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Pos operator[](Pos k) const { return k < kInline ? inline_[k] : more_[k - kInline]; }
  Pos back() const { return (*this)[size_ - 1]; }
  // True when the entries are in non-decreasing order.
  bool sorted() const { return sorted_; }
  void push_back(Pos v) {
    if (size_ > 0 && v < back()) sorted_ = false;
    if (size_ < kInline) {
      inline_[size_] = v;
    } else {
      more_.resize(size_ - kInline);
      more_.push_back(v);
    }
    ++size_;
  }
  // Keeps the first k entries.
  void truncate(Pos k) {
    if (k < size_) size_ = k;
    if (size_ <= 1) sorted_ = true;
  }

 private:
  static constexpr Pos kInline = 16;
  Pos inline_[kInline];
  std::vector<Pos> more_;
  Pos size_ = 0;
  bool sorted_ = true;
};

}  // namespace qx::digest::internal

#endif  // QX_CORE_DIGEST_POS_LIST_H_
