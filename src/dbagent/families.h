// Query families: the events of the slow log aggregated per query id and
// kind of execution, per database, user, verb, client host and comment
// tag, and for all queries together. A family is a set of counters with a
// streaming p99 of latency; at each flush every family becomes metric
// points of one sample and is reset in place. A minute tick removes the
// families that counted nothing since the last flush.
//
// Families also watch the rate of new distinct comment tags, and switch
// tag metrics off for good (`disable-tagging`) when an application writes
// unique values into them.
//
// One task owns a Families; nothing in it is safe for concurrent use.
#ifndef QX_DBAGENT_FAMILIES_H_
#define QX_DBAGENT_FAMILIES_H_

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/digest/tag.h"
#include "core/telemetry/sample.h"
#include "core/ts/ts.h"
#include "dbagent/histogram.h"
#include "dbagent/options.h"
#include "eventreporter/eventreporter.h"
#include "perks/quantile/stream.h"
#include "proto/query/query.h"
#include "queryagent/tagrate/tagrate.h"
#include "rt/textmap.h"

namespace qx::dbagent {

struct errorStat {
  std::string code;
  uint32_t count = 0;
};

struct familyStats {
  uint64_t Count = 0;
  int64_t Duration = 0;  // nanoseconds
  int64_t LockTime = 0;  // nanoseconds
  uint64_t Warnings = 0;
  uint64_t AffectedRows = 0;
  uint64_t ExaminedRows = 0;
  uint64_t NoIndexFlag = 0;
  uint64_t NoGoodIndexFlag = 0;
  uint64_t SlowFlag = 0;
  uint64_t TotalErrors = 0;
  std::vector<errorStat> Errors;
  quantile::Stream Quantiles{0.99};

  // Zeroes the counters in place; the stream keeps its targets and epsilon.
  void Reset();
};

std::unique_ptr<familyStats> newFamily();

// Names set by the agent before the families start.
struct FamilySettings {
  std::string agent_name;  // in "agents.<name>." metric names
  std::string db_type;     // in the per-type error metrics; empty leaves them out
};

// Points of one family under `prefix` (type c), then the family is reset.
// With `with_db_type` and a database type, the errors are also counted
// under ".errors.<type>".
void addSpecimens(const std::string& prefix, bool with_db_type, const FamilySettings& settings,
                  familyStats& f, telemetry::Sample& s);

using NameMap = rt::TextMap<std::unique_ptr<familyStats>>;
using TagMap = std::unordered_map<digest::Tag, std::unique_ptr<familyStats>>;

class Families {
 public:
  // Reads the options (`o` must outlive the families; `disable-tagging` is
  // switched on in it at run time). `events` may be null: the high tag
  // rate event is then not sent.
  Families(Options* o, FamilySettings settings, std::shared_ptr<eventreporter::EventClient> events,
           ts::Ts now);

  void Add(const query::QueryEvent& e);
  // The sample of second `t`, or nothing when no query family exists (and
  // not dry-run). Resets every family.
  std::optional<telemetry::Sample> Flush(ts::Ts t);
  // Removes every family that counted no event since the last flush.
  void MinuteTick();

  // For tests.
  size_t QueryFamilies() const;
  size_t TagFamilies() const { return tags_.size(); }
  bool HasTagDetector() const { return detector_.has_value(); }
  void SetTagDetectorForTest(std::optional<tagrate::Detector> d) { detector_ = std::move(d); }

 private:
  familyStats* Named(NameMap& m, std::string_view raw, bool trim, bool digest_numbers);
  familyStats* NamedScrubbed(NameMap& m, std::string_view name);
  void AddTags(telemetry::Sample& s);
  void handleHighTagRate();
  std::optional<tagrate::Detector> NewTagDetector() const;

  Options* o_;
  FamilySettings settings_;
  std::shared_ptr<eventreporter::EventClient> events_;

  // One map per kind of execution, by the first letter of the action.
  static constexpr std::string_view kKinds = "qfpec";
  std::array<std::unordered_map<uint64_t, std::unique_ptr<familyStats>>, 5> kinds_;
  NameMap dbs_, users_, verbs_, callers_;
  // Client address to its caller family (null: none); cleared with the sweep.
  rt::TextMap<familyStats*> caller_of_origin_;
  TagMap tags_;
  std::unique_ptr<familyStats> totals_, tagged_totals_;
  histogram histogram_;
  std::optional<tagrate::Detector> detector_;
  ts::Ts last_flush_;
  uint64_t events_counted_ = 0;
  uint64_t truncated_digests_ = 0;
  std::vector<familyStats*> touched_;  // reused per event
};

}  // namespace qx::dbagent

#endif  // QX_DBAGENT_FAMILIES_H_
