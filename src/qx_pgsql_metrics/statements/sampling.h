// Query samples from pg_stat_activity, for off-host statements mode.
//
// Once a tick GetSamples reads the sessions whose state changed in the last
// second (the helper function get_stat_activity or the direct query), lets
// the sample filter chain judge each running statement, and offers the
// chosen ones to the query-sample channel without waiting: a full channel
// drops the sample. Texts with bind placeholders are withheld, long texts
// cut to the sample limits, and texts the server itself cut are flagged.
// Returns when `ticks` closes, or at once when the activity read has no
// text on this server.
#ifndef QX_MAIN_STATEMENTS_SAMPLING_H_
#define QX_MAIN_STATEMENTS_SAMPLING_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "checkin/checkin.h"
#include "common/atomic.h"
#include "core/digest/tag.h"
#include "core/polytick/polytick.h"
#include "dbcontrol/dbcontrol.h"
#include "metricagent/samplelink_chan.h"
#include "queryagent/filter/filter.h"
#include "rt/error.h"

namespace qx::statements {

// One activity row as the filters see it. The query id and tags are
// computed from the text on first use, once.
class samplingEvent final : public filter::Event {
 public:
  int64_t duration = 0;  // nanoseconds from the query's start to its last state change
  std::string database, applicationName, user, origin;
  double timestamp = 0;  // the query's start, Unix seconds
  std::string text;

  std::string_view Action() const override { return "query"; }
  std::string_view Database() const override { return database; }
  rt::Duration Duration() const override { return rt::Duration(duration); }
  std::string_view Error() const override { return {}; }
  bool IsCursorOp() const override { return false; }
  std::string_view Origin() const override { return origin; }
  uint64_t QueryID() const override;
  std::span<const digest::Tag> Tags() const override;
  std::string_view Text() const override { return text; }
  bool TextIsEmpty() const override { return false; }
  ts::TimePoint Timestamp() const override;
  std::string_view User() const override { return user; }
  uint32_t Warnings() const override { return 0; }
  std::string_view ApplicationName() const { return applicationName; }

 private:
  void ComputeID() const;
  mutable uint64_t qxId_ = 0;
  mutable bool computed_ = false;
  mutable std::vector<digest::Tag> tags_;
};

// Reads the current row of an activity result with `columns` columns (6, 7
// or 10). Sessions whose state begins with "idle" give no event.
rt::Result<std::optional<samplingEvent>> readSample(dbcontrol::Rows& rows, size_t columns);

// The text rules, in their order, for a sampled statement: a text holding
// "$1" is withheld ("offhost-prepared-statement"), a text over the normal
// limit is cut to it, an important one over the important limit to that,
// and a text of at least `track_size` - 1 bytes was cut by the server.
struct SampleText {
  std::string text;
  bool truncated = false;
  std::string empty_reason;
};
SampleText DecideText(std::string_view text, uint64_t query_id, bool important, size_t normal_limit,
                      size_t important_limit, uint64_t track_size);

struct SamplingSettings {
  uint64_t host = 0;
  size_t max_sample_length = 4096;
  size_t max_important_sample_length = 16384;
  const common::AtomicUint64* track_activity_query_size = nullptr;  // 1024 when null
  // Skips every tick (sampling off and no dynamic switch).
  std::function<bool()> skip = [] { return false; };
  // The activity read; the process-wide resolution of "activity" unless set.
  std::function<rt::Result<std::string>(dbcontrol::DB&)> query;
};

void GetSamples(const rt::Chan<polytick::Time>& ticks, dbcontrol::DB& db,
                const metricagent::QuerySampleChan& samples, filter::FilterChain& chain,
                const SamplingSettings& settings, checkin::State& state);

}  // namespace qx::statements

#endif  // QX_MAIN_STATEMENTS_SAMPLING_H_
