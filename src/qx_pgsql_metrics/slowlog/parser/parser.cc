/*
 * Turns log lines into query events in two stages. Lines are first joined into entries, and an
 * entry is handled when the next one starts, an empty line comes or the input ends. A statement
 * entry then becomes a half-filled event stored under its process id, which a later duration entry
 * of that process fills in and moves to the output. Parse runs this in a task of its own between
 * two channels, so the parser state needs no lock.
 */
#include "qx_pgsql_metrics/slowlog/parser/parser.h"

#include <string>
#include <utility>

#include "core/digest/pgsql/pgsql.h"
#include "core/ident/ident.h"
#include "log/log.h"
#include "qx_pgsql_metrics/slowlog/parser/entry.h"
#include "rt/strings.h"
#include "rt/task.h"

namespace qx::parser {

namespace {

// Lines handed to the parser per wake-up of its task.
constexpr size_t kLineBatch = 512;

}  // namespace

void LineParser::Line(std::string_view line, std::vector<EventRef>* out) {
  if (line.empty()) {
    // Finish comes first: the joined entry may be the duration that completes a waiting statement,
    // which DropAll would discard.
    Finish(out);
    DropAll();
    return;
  }
  if (!StartsWithDateTime(line)) {
    if (has_entry_) entry_.append(" ").append(line);
    // A continuation with nothing above it (the start of a file read
    // mid-entry) belongs to an entry that is lost.
    return;
  }
  Finish(out);
  entry_.assign(line);
  has_entry_ = true;
}

void LineParser::Finish(std::vector<EventRef>* out) {
  if (!has_entry_) return;
  // Cleared so that a second Finish without a new line does not handle the same entry twice.
  has_entry_ = false;
  HandleEntry(entry_, out);
}

void LineParser::HandleEntry(std::string_view entry, std::vector<EventRef>* out) {
  Entry e = MatchEntry(entry);
  switch (e.kind) {
    case EntryKind::kStatement:
      HandleStatement(entry, e);
      break;
    case EntryKind::kDuration:
      HandleDuration(entry, e, out);
      break;
    case EntryKind::kOther:
      log::Debugf("cannot parse query line: %q", entry);
      break;
  }
}

void LineParser::HandleStatement(std::string_view entry, const Entry& e) {
  std::optional<ts::TimePoint> t = ParseLogTime(e.time);
  if (!t) {
    log::Warnf("cannot parse time: %q", entry);
    return;
  }
  std::string_view stmt = rt::TrimSpace(e.rest);
  if (stmt.empty()) return;
  if (stmt.back() == ';') stmt.remove_suffix(1);

  auto ev = std::make_shared<QueryEvent>();
  ev->timestamp = *t;
  std::string_view host = rt::TrimSpace(e.host);
  if (host.find(':') != std::string_view::npos) {
    ev->origin.append("[").append(host).append("]");
  } else {
    ev->origin.assign(host);
  }
  if (!e.port.empty()) ev->origin.append(":").append(e.port);
  ev->user.assign(rt::TrimSpace(e.user));
  ev->database.assign(rt::TrimSpace(e.db));
  ev->connectionId.assign(rt::TrimSpace(e.pid));
  ev->text.assign(stmt);

  // The digest works on a copy, so the event's text stays as it was logged.
  std::string scratch(stmt);
  digest::DigestResult d = pgsql::Digest(scratch);
  if (!d.verb.empty()) {
    ev->verb = std::move(d.verb);
    ev->digest.assign(d.digest);
    ev->id = ident::IDFromString(ev->digest);
    ev->tags = std::move(d.tags);
    ev->digestTrunc = d.truncated;
    log::Debugln("Query parsed:", ev->digest);
  }

  // The key is copied from the event before the event is moved into the slot. An existing slot of
  // this process is reused, which drops its older statement.
  auto [it, inserted] = waiting_.try_emplace(ev->connectionId);
  it->second.event = std::move(ev);
  // The new number makes earlier age_ pairs of this process stale, so they can no longer evict its
  // current statement.
  it->second.seq = ++seq_;
  age_.emplace_back(it->first, seq_);
  // A stale pair is popped without erasing anything, so one eviction may take several rounds. It
  // ends because every waiting statement has a matching pair in age_.
  while (waiting_.size() > kMaxWaiting) {
    auto [pid, seq] = std::move(age_.front());
    age_.pop_front();
    auto old = waiting_.find(pid);
    if (old != waiting_.end() && old->second.seq == seq) waiting_.erase(old);
  }
  // Replaced statements leave stale pairs behind; keep them bounded.
  if (age_.size() > 2 * kMaxWaiting + 16) {
    // At most 10000 of the 20017 or more pairs are live, so a sweep frees over half the queue and
    // the next one is far off. The order, oldest first, is kept.
    std::deque<std::pair<std::string, uint64_t>> live;
    for (auto& p : age_) {
      auto w = waiting_.find(p.first);
      if (w != waiting_.end() && w->second.seq == p.second) live.push_back(std::move(p));
    }
    age_ = std::move(live);
  }
}

void LineParser::HandleDuration(std::string_view entry, const Entry& e,
                                std::vector<EventRef>* out) {
  // The number ends before the unit: "0.731 ms".
  std::string_view number = e.rest.substr(0, e.rest.find_first_of("ms"));
  std::optional<rt::Duration> d = ParseMillis(rt::TrimSpace(number));
  if (!d) {
    log::Warnf("cannot parse query duration: %q", entry);
    // The statement stays in waiting_, so a later readable duration of the process can still
    // complete it.
    return;
  }
  auto it = waiting_.find(std::string(rt::TrimSpace(e.pid)));
  if (it == waiting_.end()) {
    log::Debugf("duration without a statement: %q", entry);
    return;
  }
  // Taken out before the erase, which destroys the slot.
  std::shared_ptr<QueryEvent> ev = std::move(it->second.event);
  waiting_.erase(it);
  ev->duration = *d;
  // The statement ended when its duration was logged.
  std::optional<ts::TimePoint> t = ParseLogTime(e.time);
  // An unreadable or earlier time falls back to the statement's own: a statement at 14:05:09 with
  // a duration logged at 14:05:08 completes at 14:05:09.
  ev->completionTs = t && *t > ev->timestamp ? *t : ev->timestamp;
  out->push_back(std::move(ev));
}

void LineParser::DropAll() {
  waiting_.clear();
  age_.clear();
}

rt::Chan<EventRef> Parse(const rt::Chan<std::string>& lines) {
  rt::Chan<EventRef> events(kEventChannelCapacity);
  rt::Go("slowlog.parser", [lines, events] {
    LineParser p;
    std::vector<std::string> batch;
    std::vector<EventRef> out;
    // Events go out after each batch, so a full event channel blocks here and no further lines are
    // taken.
    while (lines.RecvSome(&batch, kLineBatch)) {
      for (const std::string& line : batch) p.Line(line, &out);
      batch.clear();
      for (EventRef& ev : out) events.Send(std::move(ev));
      out.clear();
    }
    // The last entry has no successor to end it, so it is handled here, before the channel closes.
    p.Finish(&out);
    for (EventRef& ev : out) events.Send(std::move(ev));
    events.Close();
  });
  return events;
}

}  // namespace qx::parser
