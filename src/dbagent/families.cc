/*
 * Aggregates statement events into counters and turns them into a metric sample at each flush. Add
 * gathers pointers to the families an event belongs to in touched_, then applies the event to them
 * in one loop. Flush writes the families out and zeroes them, and MinuteTick erases those whose
 * Count is still zero. Tag families go through AddTags, where a rate detector can end tag metrics
 * by setting disable_tagging in the shared options. The maps own their families; touched_ and
 * caller_of_origin_ only borrow them.
 */
#include "dbagent/families.h"

#include <cmath>
#include <map>

#include "core/telemetry/scrub.h"
#include "core/uuid/uuid.h"
#include "log/log.h"
#include "rt/fmt.h"
#include "rt/strings.h"

namespace qx::dbagent {

namespace {

constexpr int64_t kTagRateSeconds = 60;

// The host part of a client address: "[::1]:5432" gives "::1", an
// unclosed "[::1" stays whole, "10.0.0.5:41000" gives "10.0.0.5".
std::string_view CallerHost(std::string_view origin) {
  if (!origin.empty() && origin[0] == '[') {
    size_t close = origin.find(']');
    // In "[::1]:5432" the bracket closes at index 4, so 3 characters are taken from index 1.
    return close == std::string_view::npos ? origin : origin.substr(1, close - 1);
  }
  return origin.substr(0, origin.find(':'));
}

// Add keeps statements with this tag out of the tag families and ignores their warnings, errors
// and slow and index flags, but still counts their time and rows.
bool IsInternal(std::span<const digest::Tag> tags) {
  for (const digest::Tag& t : tags) {
    if (t.Name == "qxopts" && t.Value == "sampleexplain") return true;
  }
  return false;
}

}  // namespace

// The object itself stays, because caller_of_origin_ keeps raw pointers to families from one flush
// to the next.
void familyStats::Reset() {
  Count = 0;
  Duration = 0;
  LockTime = 0;
  Warnings = 0;
  AffectedRows = 0;
  ExaminedRows = 0;
  NoIndexFlag = 0;
  NoGoodIndexFlag = 0;
  SlowFlag = 0;
  TotalErrors = 0;
  Errors.clear();
  Quantiles.Reset();
}

std::unique_ptr<familyStats> newFamily() { return std::make_unique<familyStats>(); }

void addSpecimens(const std::string& prefix, bool with_db_type, const FamilySettings& settings,
                  familyStats& f, telemetry::Sample& s) {
  const bool typed = with_db_type && !settings.db_type.empty();
  auto add = [&](std::string_view suffix, double v) {
    std::string name;
    name.reserve(prefix.size() + suffix.size());
    name.append(prefix).append(suffix);
    s.Add(name, v, telemetry::kCount);
  };
  // Count can be zero while the counters further down are not: Add records rows, warnings and
  // errors even for events it leaves out of Count.
  if (f.Count != 0) {
    add(".tput", static_cast<double>(f.Count));
    // Integer division drops the fraction, so 1500 ns is sent as 1; the p99 below is divided as a
    // double and would give 1.5.
    if (f.LockTime != 0) add(".lock_time_us", static_cast<double>(f.LockTime / 1000));
    add(".time_us", static_cast<double>(f.Duration / 1000));
    double p99 = f.Quantiles.Query(0.99);
    if (p99 != 0) add(".p99_latency_us", p99 / 1000.0);
  }
  if (f.Warnings != 0) add(".warnings.tput", static_cast<double>(f.Warnings));
  if (f.AffectedRows != 0) add(".affected_rows.tput", static_cast<double>(f.AffectedRows));
  if (f.ExaminedRows != 0) add(".rows_examined.tput", static_cast<double>(f.ExaminedRows));
  if (f.NoIndexFlag != 0) add(".no_index.tput", static_cast<double>(f.NoIndexFlag));
  if (f.NoGoodIndexFlag != 0) add(".no_good_index.tput", static_cast<double>(f.NoGoodIndexFlag));
  if (f.SlowFlag != 0) add(".slow.tput", static_cast<double>(f.SlowFlag));
  if (f.TotalErrors != 0) {
    add(".errors.tput", static_cast<double>(f.TotalErrors));
    if (typed) add(".errors." + settings.db_type + ".tput", static_cast<double>(f.TotalErrors));
  }
  for (const errorStat& e : f.Errors) {
    add(".errors." + e.code + ".tput", e.count);
    if (typed) add(".errors." + settings.db_type + "." + e.code + ".tput", e.count);
  }
  // The points hold what happened since the last flush; without the reset the next flush would
  // send the same counts again.
  f.Reset();
}

Families::Families(Options* o, FamilySettings settings,
                   std::shared_ptr<eventreporter::EventClient> events, ts::Ts now)
    : o_(o),
      settings_(std::move(settings)),
      events_(std::move(events)),
      totals_(newFamily()),
      tagged_totals_(newFamily()),
      histogram_(newLatencyHistogram()),
      last_flush_(now) {
  totals_->Quantiles.SetEpsilon(0.001);
  if (!o_->disable_tagging) detector_ = NewTagDetector();
}

// Failure is not fatal: without a detector Add still collects tags, and AddTags decides by the
// number of tagged statements alone.
std::optional<tagrate::Detector> Families::NewTagDetector() const {
  auto d = tagrate::NewDetector(o_->max_sample_slots, kTagRateSeconds, o_->max_avg_digest_rate);
  if (!d.ok()) {
    log::Warnln("tag rate detector not available:", d.error());
    return std::nullopt;
  }
  return std::move(*d);
}

// Null means the name was empty and there is no family to count in. The map holds each family by
// unique_ptr, so the returned pointer survives growth of the map and ends only when the entry is
// erased.
familyStats* Families::NamedScrubbed(NameMap& m, std::string_view name) {
  if (name.empty()) return nullptr;
  auto it = m.find(name);
  if (it == m.end()) it = m.emplace(std::string(name), newFamily()).first;
  return it->second.get();
}

// A family under the exact text, when one exists, saves the scrubbing: a
// text that is already a clean name is the common case.
familyStats* Families::Named(NameMap& m, std::string_view raw, bool trim, bool digest_numbers) {
  if (raw.empty()) return nullptr;
  if (auto it = m.find(raw); it != m.end()) return it->second.get();
  std::string name = telemetry::ScrubMetricNameComponent(trim ? rt::TrimSpace(raw) : raw);
  if (digest_numbers) name = telemetry::DigestNumbers(name);
  // Raw texts that scrub to the same name meet here and share one family.
  return NamedScrubbed(m, name);
}

void Families::Add(const query::QueryEvent& e) {
  if (e.IsBlacklisted()) return;
  // Cursor operations and events without a duration add nothing to throughput, time or the
  // histogram.
  const bool counted = e.Duration().count() > 0 && !e.IsCursorOp();
  std::string_view action = e.Action();
  // The position of the action's first letter in kKinds selects the map, so an action starting
  // with 'p' uses index 2. An empty or unknown action drops the event before anything is counted.
  size_t kind = action.empty() ? std::string_view::npos : kKinds.find(action[0]);
  if (kind == std::string_view::npos) return;

  touched_.clear();
  touched_.push_back(totals_.get());
  auto& per_kind = kinds_[kind][e.QueryID()];
  // operator[] leaves a null pointer for a new id; it is filled at once because Flush dereferences
  // each entry.
  if (!per_kind) per_kind = newFamily();
  touched_.push_back(per_kind.get());
  if (e.DigestIsTruncated()) ++truncated_digests_;

  auto add = [&](familyStats* f) {
    if (f) touched_.push_back(f);
  };
  if (!o_->disable_db_metrics) add(Named(dbs_, e.Database(), true, o_->digest_metrics));
  if (!o_->disable_user_metrics) add(Named(users_, e.User(), false, false));
  if (!o_->disable_caller_metrics && !e.Origin().empty()) {
    // Clients differ by port: remember each address's family rather than
    // scrubbing its host again for every statement.
    auto it = caller_of_origin_.find(e.Origin());
    if (it == caller_of_origin_.end()) {
      familyStats* f =
          NamedScrubbed(callers_, telemetry::ScrubMetricNameComponent(CallerHost(e.Origin())));
      // A null family is remembered too, so an address whose host scrubs to nothing is not
      // scrubbed again.
      it = caller_of_origin_.emplace(std::string(e.Origin()), f).first;
    }
    add(it->second);
  }
  add(Named(verbs_, e.Verb(), false, false));

  std::span<const digest::Tag> tags = e.Tags();
  const bool internal = IsInternal(tags);
  if (!tags.empty() && !internal && !o_->disable_tagging) {
    bool any = false;
    for (const digest::Tag& t : tags) {
      digest::Tag key{telemetry::ScrubMetricNameComponent(t.Name),
                      telemetry::ScrubMetricNameComponent(t.Value)};
      // A tag whose name or value scrubs to nothing could not form a metric name, so it gets no
      // family and does not reach the detector.
      if (key.Name.empty() || key.Value.empty()) continue;
      // The detector gets the second of the last flush as the time, the same for all tags added
      // between two flushes.
      if (detector_) detector_->AddTag(key.Name, key.Value, last_flush_);
      auto it = tags_.find(key);
      if (it == tags_.end()) it = tags_.emplace(std::move(key), newFamily()).first;
      touched_.push_back(it->second.get());
      any = true;
    }
    // Added once per event however many tags it has, so that the tagged totals count statements
    // and not tags.
    if (any) touched_.push_back(tagged_totals_.get());
  }

  const int64_t ns = e.Duration().count();
  if (counted) histogram_.Inc(static_cast<double>(ns) / 1e9);

  std::string code;
  // The code stays empty for an internal statement, which keeps its error out of the counters
  // below.
  if (!internal && !e.Error().empty()) code = telemetry::ScrubMetricNameComponent(e.Error());
  for (familyStats* f : touched_) {
    if (counted) {
      ++f->Count;
      f->Duration += ns;
      f->LockTime += e.LockTime().count();
    }
    f->AffectedRows += e.AffectedRows();
    f->ExaminedRows += e.ExaminedRows();
    if (!internal) {
      f->Warnings += e.Warnings();
      if (e.SlowQueryFlag()) ++f->SlowFlag;
      if (e.BadIndexFlag()) ++f->NoGoodIndexFlag;
      if (e.NoIndexFlag()) ++f->NoIndexFlag;
      if (!code.empty()) {
        // Each error raises TotalErrors and one entry of Errors, so the entries add up to the
        // total until Reset clears both.
        ++f->TotalErrors;
        bool found = false;
        for (errorStat& es : f->Errors) {
          if (es.code == code) {
            ++es.count;
            found = true;
            break;
          }
        }
        if (!found) f->Errors.push_back({code, 1});
      }
    }
    f->Quantiles.Insert(static_cast<double>(ns));
  }
  ++events_counted_;
}

size_t Families::QueryFamilies() const {
  size_t n = 0;
  for (const auto& m : kinds_) n += m.size();
  return n;
}

std::optional<telemetry::Sample> Families::Flush(ts::Ts t) {
  // last_flush_ moves on even when nothing is sent, so that later tags reach the detector with a
  // current time. A dry run builds the sample regardless.
  if (QueryFamilies() == 0 && !o_->dry_run) {
    last_flush_ = t;
    return std::nullopt;
  }
  telemetry::Sample s = telemetry::NewSample();
  s.Host = o_->host_id;
  s.Timestamp = t;
  for (size_t k = 0; k < kinds_.size(); ++k) {
    for (auto& [id, f] : kinds_[k]) {
      // The id is padded to 16 hex digits: id 255 of kind 'q' becomes
      // host.queries.q.00000000000000ff.
      addSpecimens(rt::Sprintf("host.queries.%c.%016x", kKinds[k], id), true, settings_, *f, s);
    }
  }
  if (totals_->Count > 0) addSpecimens("host.totals.queries", true, settings_, *totals_, s);
  for (auto& [name, f] : dbs_) addSpecimens("host.dbs." + name, false, settings_, *f, s);
  for (auto& [name, f] : users_) addSpecimens("host.users." + name, false, settings_, *f, s);
  for (auto& [name, f] : verbs_) addSpecimens("host.verbs." + name, false, settings_, *f, s);
  for (auto& [name, f] : callers_) addSpecimens("host.callers." + name, false, settings_, *f, s);
  AddTags(s);
  histogram_.AddSpecimen(s);
  histogram_.Reset();
  const std::string agents = "agents." + settings_.agent_name;
  // This count and the truncated digests are running totals that a flush does not reset, hence
  // kCounter instead of the kCount used for families.
  s.Add(agents + ".queries.tput", static_cast<double>(events_counted_), telemetry::kCounter);
  s.Add("host.totals.queries.digest_truncated.tput", static_cast<double>(truncated_digests_),
        telemetry::kCounter);
  last_flush_ = t;
  return s;
}

// Sends the tag families when the detector is primed or when fewer statements than
// max_avg_digest_rate were tagged: with a limit of 10, 9 go out unprimed and 10 do not. Withheld
// families are dropped so that their counts do not leak into a later flush.
void Families::AddTags(telemetry::Sample& s) {
  bool emit = false;
  if (tagged_totals_->Count != 0 && !o_->disable_tagging) {
    s.Add("agents." + settings_.agent_name + ".tags.avg_tput",
          detector_ ? detector_->RealRate() : 0, telemetry::kGauge);
    if (detector_ && detector_->HighRate()) {
      handleHighTagRate();
      // A detector that reported a high rate is discarded, and replaced only if tagging is still
      // on, which is the case after a misfire. emit stays false either way, so the tags of this
      // flush are dropped.
      detector_.reset();
      if (!o_->disable_tagging) detector_ = NewTagDetector();
    } else {
      bool primed = detector_ && detector_->Primed();
      emit = primed || tagged_totals_->Count < static_cast<uint64_t>(o_->max_avg_digest_rate);
    }
  }
  if (emit) {
    for (auto& [tag, f] : tags_) {
      addSpecimens("host.queries.tagged." + tag.Name + "." + tag.Value, false, settings_, *f, s);
    }
    addSpecimens("host.totals.queries.tagged", false, settings_, *tagged_totals_, s);
  } else if (tagged_totals_->Count > 0) {
    tags_.clear();
    tagged_totals_->Reset();
  }
}

// Checks the alarm against the tags actually held. With max_avg_digest_rate at 5, 49 tags are a
// misfire and change nothing, while 50 switch tagging off.
void Families::handleHighTagRate() {
  const size_t n = tags_.size();
  const auto bound = static_cast<int64_t>(10 * o_->max_avg_digest_rate);
  if (static_cast<int64_t>(n) < bound) {
    log::Printf("tagrate detector misfire: %d < %d tags", n, bound);
    return;
  }
  std::map<std::string, int64_t> per_name;
  for (const auto& [tag, f] : tags_) ++per_name[tag.Name];
  std::string mode;
  int64_t mode_count = 0;
  for (const auto& [name, count] : per_name) {
    // The strict comparison over a sorted map makes the first name in order win a tie.
    if (count > mode_count) {
      mode = name;
      mode_count = count;
    }
  }
  // One name is blamed when it holds at least the square root of all tags, such as 10 of 100. The
  // branches differ only in what they log.
  if (mode_count >= static_cast<int64_t>(std::sqrt(static_cast<double>(n)))) {
    log::Printf("tag %q triggered the Tag Rate detector [%d in %d; %d tag names], blocking", mode,
                mode_count, n, per_name.size());
    log::Warnf("cannot blacklist individual tags [%q]; disabling tag metrics", mode);
  } else {
    log::Warnf("too many tag names [%d names for %d tags, %d on mode], disabling tag metrics",
               per_name.size(), n, mode_count);
  }
  // Set before the event is built, so tagging stays off even when there is no client or sending
  // fails.
  o_->disable_tagging = true;
  if (!events_) return;
  api_client::Event ev;
  ev.Start = ts::Now();
  ev.UUID = uuid::Rand();
  ev.Host = o_->host_id;
  ev.Type = "High Distinct Tag Rate";
  ev.Metric = "agents." + settings_.agent_name + ".tags.avg_tput";
  ev.Level = "warn";
  ev.Message =
      "High distinct tag rate detected. Tag metrics disabled. Please contact Quorlax for support.";
  if (rt::Error err = events_->Create(ev)) {
    log::Warnf("Failed to send high distinct tag rate event [%s]: %v", ev.Message, err);
  }
}

// Count alone decides, and a flush zeroes it, so a tick with no counted event since the flush
// empties all these maps. The two totals families are not swept.
void Families::MinuteTick() {
  auto sweep = [](auto& m) {
    for (auto it = m.begin(); it != m.end();) {
      // erase returns the next valid iterator; advancing the erased one would be undefined.
      it = it->second->Count == 0 ? m.erase(it) : std::next(it);
    }
  };
  for (auto& m : kinds_) sweep(m);
  sweep(verbs_);
  sweep(tags_);
  sweep(dbs_);
  sweep(users_);
  sweep(callers_);
  // Has to be cleared in the same tick as callers_ is swept, or Add would write through pointers
  // to erased families. The next event from each address fills it again.
  caller_of_origin_.clear();
}

}  // namespace qx::dbagent
