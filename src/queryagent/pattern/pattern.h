// The operator's text patterns for query samples: a statement text may be
// sampled only when it does not match the blacklist and, when a whitelist
// is set, matches it. Patterns are RE2 expressions searched anywhere in the
// text. A filter is read-only once made and may be shared by any tasks;
// copies share the compiled expressions. As the last filter of the activity
// sample chain it drops the events whose text may not be sampled.
#ifndef QX_QUERYAGENT_PATTERN_PATTERN_H_
#define QX_QUERYAGENT_PATTERN_PATTERN_H_

#include <memory>
#include <string_view>

#include "queryagent/filter/filter.h"
#include "rt/error.h"

namespace re2 {
class RE2;
}

namespace qx::pattern {

class PatternFilter final : public filter::Filter {
 public:
  // A filter without patterns: every text may be sampled.
  PatternFilter() = default;

  // False when the blacklist is set and matches, or the whitelist is set and
  // does not match; true otherwise.
  bool CanSample(std::string_view text) const;

  // r with DROP when the event's text may not be sampled; otherwise r.
  filter::Result Check(ts::TimePoint t, const filter::Event& e, filter::Result r) override;

 private:
  friend rt::Result<PatternFilter> New(std::string_view whitelist, std::string_view blacklist);
  std::shared_ptr<const re2::RE2> whitelist_;
  std::shared_ptr<const re2::RE2> blacklist_;
};

// Compiles the whitelist, then the blacklist; an empty text means no
// pattern. A compile error gives "Invalid whitelist pattern: ..." or
// "Invalid blacklist pattern: ..." followed by the compiler's message.
rt::Result<PatternFilter> New(std::string_view whitelist, std::string_view blacklist);

}  // namespace qx::pattern

#endif  // QX_QUERYAGENT_PATTERN_PATTERN_H_
