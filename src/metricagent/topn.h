// Cutting size metrics down to the largest objects.
//
// A server can hold thousands of tables, indexes or schemas; only the
// largest get metrics of their own and the rest are summed under "other".
// Sizes of 0 or less are ignored everywhere. An optional mapping function
// renames objects (the size collectors pass the metric-name scrubber), and
// objects that map to one name are merged before ranking.
#ifndef QX_METRICAGENT_TOPN_H_
#define QX_METRICAGENT_TOPN_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qx::metricagent {

inline constexpr std::string_view kOtherName = "other";

// The sizes of one object, one element per size column.
struct SizesInt {
  std::vector<int64_t> v;

  // True when no element is greater than 0.
  bool isZero() const;
  SizesInt clone() const { return *this; }
  // Adds each positive element of `other` (at least as long) to ours.
  void add(const SizesInt& other);
};

using NameMapper = std::function<std::string(std::string_view)>;

// The `limit` largest entries (ties by name, byte-wise ascending) and
// "other", the sum of the positive sizes that did not win (and of those with
// an empty name). A winner named "other" receives that remainder.
std::map<std::string, int64_t> GetTopInt(const std::map<std::string, int64_t>& sizes,
                                         const NameMapper& mapping, int limit);

// Keeps every object whole that is among the `limit` largest in any column;
// all others are summed element-wise into "other".
std::map<std::string, SizesInt> GetArrayTopInt(const std::map<std::string, SizesInt>& sizes,
                                               const NameMapper& mapping, int limit);

}  // namespace qx::metricagent

#endif  // QX_METRICAGENT_TOPN_H_
