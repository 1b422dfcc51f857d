// The sampling options applied to every query sample before it is sent:
// dropping (sampling off, or the pattern filter refuses the text), removing
// the text (sample texts off and the query not whitelisted, or an empty
// text), and cutting the text down to its comments (comment mode).
//
// SampleRules is a plain value fixed at start-up; ProcessSampleRules reads
// the process-wide settings once they are in place. ApplySampleRules and
// tryGetSample change only the sample they are given, so the task that
// took a sample from the channel may use them without a lock.
#ifndef QX_METRICAGENT_SAMPLELINK_RULES_H_
#define QX_METRICAGENT_SAMPLELINK_RULES_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "api_client/records.h"
#include "metricagent/samplelink_chan.h"
#include "queryagent/pattern/pattern.h"

namespace re2 {
class RE2;
}

namespace qx::metricagent {

inline constexpr char kTextDisabled[] = "text-disabled";
inline constexpr char kTextEmpty[] = "text-empty";
inline constexpr char kCommentsEmpty[] = "comments-empty";
inline constexpr char kCommentsMismatch[] = "comments-mismatch";

struct SampleRules {
  bool disable_sampling = false;
  bool disable_sampling_text = false;
  pattern::PatternFilter filter;
  // The query ids whose texts stay while sample texts are off; none when
  // unset.
  std::function<bool(uint64_t query_id)> text_whitelisted;
  // Texts are cut down to their comments when on; a null pattern keeps
  // every comment, otherwise the leftmost match of the pattern is kept.
  bool comment_mode = false;
  std::shared_ptr<const re2::RE2> comment_pattern;
};

// Applies the rules in their order to *s. False when the sample is to be
// dropped; otherwise *s is what is sent.
bool ApplySampleRules(const SampleRules& rules, api_client::QuerySample* s);

struct TryGetResult {
  QuerySampleRef sample;  // null when nothing is returned
  bool open = true;       // the channel is still open
  bool more = false;      // the caller should keep taking samples
};

// Takes one sample without waiting and applies the rules to it: nothing
// waiting gives {null, open, stop}, a closed channel {null, closed, stop},
// a dropped sample {null, open, more}, any other {sample, open, more}.
TryGetResult tryGetSample(const QuerySampleChan& ch, const SampleRules& rules);

}  // namespace qx::metricagent

#endif  // QX_METRICAGENT_SAMPLELINK_RULES_H_
