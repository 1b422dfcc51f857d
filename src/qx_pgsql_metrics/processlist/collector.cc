/*
 * Turns the server's session list into one sample per tick, plus events for long queries and long
 * autovacuums. Tick clears the tick's totals, scans each row into one reused session and lets
 * AddSession sort it into states, users, queries and waits. EndOfTick then drops remembered
 * backends that are gone, after which the lock queries and AddPoints fill the sample. What must
 * last between ticks, such as the last query of each backend and the events already sent, lives in
 * memory_ and autovacuums_. The lock step depends on the candidates and last queries that
 * AddSession has recorded, so it must follow the rows.
 */
#include "qx_pgsql_metrics/processlist/collector.h"

#include <algorithm>
#include <cctype>

#include "core/digest/pgsql/pgsql.h"
#include "core/ident/ident.h"
#include "core/telemetry/scrub.h"
#include "core/ts/ts.h"
#include "core/uuid/uuid.h"
#include "dbcontrol/pq/error.h"
#include "log/log.h"
#include "rt/fmt.h"

namespace qx::main::processlist {

namespace {

using std::chrono::microseconds;
using std::chrono::seconds;
constexpr char g = telemetry::kGauge;
// Stands in for a time that is zero, negative or unknown, so that the session still adds some
// time.
constexpr rt::Duration kTick = microseconds(1);

double Micros(rt::Duration d) { return std::chrono::duration<double, std::micro>(d).count(); }
double Seconds(rt::Duration d) { return std::chrono::duration<double>(d).count(); }

// Only s is lowered, so the prefix must be given in lower case.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

uint64_t AutovacuumQueryID() {
  static const uint64_t id = ident::IDFromString("autovacuum");
  return id;
}

Collector::Collector(Env env, Memory& memory, std::vector<Column> columns, LockStatements locks)
    : env_(std::move(env)),
      memory_(memory),
      columns_(std::move(columns)),
      locks_(std::move(locks)) {
  // The targets are tied to session_, which each scanned row overwrites. AddSession must therefore
  // take what it needs before the next row.
  targets_.reserve(columns_.size());
  for (Column c : columns_) targets_.push_back(Target(session_, c));
}

// Leaves the digest text in digest_ as a side effect. OfferDigest sends that text, so it must be
// called with this id before QueryID runs again.
uint64_t Collector::QueryID(std::string_view text) {
  digest_buf_.assign(text);
  digest::DigestResult r = pgsql::Digest(digest_buf_);
  digest_.assign(r.digest);
  return ident::IDFromString(digest_);
}

void Collector::OfferDigest(uint64_t id) {
  if (!env_.digests) return;
  api_client::Query q;
  q.Id = id;
  q.Digest = digest_;
  env_.digests->QueueQueryDigest(std::move(q));
}

// Gives the cleaned user name used in metric names, cached by raw name. The reference points into
// the cache and may be lost when a later call clears it, so use it at once. Names that agree in
// their first 32 cleaned characters share a key, and their sessions are added together.
const std::string& Collector::UserKey(const std::string& name) {
  auto it = user_keys_.find(name);
  if (it != user_keys_.end()) return it->second;
  // Names are few; a server with ever new ones only costs the cleaning.
  if (user_keys_.size() >= 1000) user_keys_.clear();
  std::string key = telemetry::ScrubMetricNameComponent(name);
  if (key.size() > 32) key.resize(32);
  return user_keys_.emplace(name, std::move(key)).first->second;
}

void Collector::SendEvent(api_client::Event e) {
  if (!env_.events.IsNil()) env_.events.Send(std::move(e));
}

void Collector::AddSession(const Session& s) {
  TickStats& k = tick_;
  ++k.rows;
  const std::string_view text = s.query ? std::string_view(*s.query) : std::string_view();

  // Servers before 9.2 have no state: it is read from the text.
  bool active_by_text = false;
  std::string_view state;
  if (s.state && !s.state->empty()) {
    state = *s.state;
  } else if (text.starts_with("<IDLE> in transaction")) {
    state = "idle in transaction";
  } else if (text.starts_with("<IDLE>")) {
    state = "idle";
  } else {
    state = "null";
    active_by_text = true;
  }

  rt::Duration d{0};
  // The time in the current state is taken from the server's own clock. A state_change 3 ms ahead
  // of now gives one microsecond rather than a negative time. An idle session without state_change
  // keeps zero.
  if (s.state_change && state != "disabled") {
    d = s.now - *s.state_change;
    if (d <= rt::Duration(0)) d = kTick;
  } else if (active_by_text) {
    d = kTick;
  }
  pgStat& st = At(k.states, state);
  st.count += 1;
  st.time += d;

  if (s.usename && !s.usename->empty()) {
    pgStat& u = At(k.users, UserKey(*s.usename));
    u.count += 1;
    u.time += d;
  }

  // Stays 0 when no blockers statement is set or the pid is unusable. Zero turns off the memory of
  // last queries, the lock candidates and the long-running events for this row.
  uint64_t key = 0;
  if (!locks_.blockers.empty() && s.pid && *s.pid > 0) {
    key = static_cast<uint64_t>(*s.pid);
    k.seen.insert(key);
  }
  // The prefix also matches "<IDLE> in transaction". These texts are markers and not statements,
  // so there is nothing to digest; such rows end here, before waits and open transactions are
  // counted.
  if (text.starts_with("<IDLE>")) return;

  const bool waiting = Waits(s.waiting);
  const bool active = state == "active" || active_by_text;
  const bool idle_in_tx = state == "idle in transaction";
  // Active statements count on every tick they are seen. One idle in its transaction needs a key,
  // because only the remembered id tells whether it has been counted.
  if (!text.empty() && s.query_start && (active || (key != 0 && idle_in_tx))) {
    const bool autovacuum = text.starts_with("autovacuum: ");
    // Running times are the server's: its clock may differ from ours.
    const rt::Duration running = s.now - *s.query_start;
    if (active) {
      uint64_t id;
      if (autovacuum) {
        // Tables are collected only if there are thresholds to compare them with; the maximum time
        // is kept either way.
        if (!env_.vacuum_events.empty()) {
          if (auto table = AutovacuumTable(text)) k.autovacuum_tables.insert(std::move(*table));
        }
        k.max_autovacuum = std::max(k.max_autovacuum, running);
        id = AutovacuumQueryID();
      } else {
        if (StartsWithNoCase(text, "vacuum")) {
          k.max_manual_vacuum = std::max(k.max_manual_vacuum, running);
        }
        id = QueryID(text);
        OfferDigest(id);
        if (key != 0) {
          // Lets the lock step map this pid to its query, and keeps the same statement from being
          // counted again when it later shows as idle in transaction.
          memory_.last_query[key] = id;
          ActiveBackend(key, id, waiting, d, s);
        }
      }
      pgStat& q = k.queries[id];
      q.count += 1;
      q.time += running;
    } else if (!autovacuum) {
      // A statement left idle in its transaction counts once, on the tick
      // it first shows.
      const uint64_t id = QueryID(text);
      // Counts when the backend has no remembered id or a different one. A statement already seen
      // active has the same id and is skipped.
      auto [it, fresh] = memory_.last_query.try_emplace(key, id);
      if (fresh || it->second != id) {
        it->second = id;
        OfferDigest(id);
        pgStat& q = k.queries[id];
        q.count += 1;
        rt::Duration took = kTick;
        if (s.state_change) {
          // The statement ran from query_start until the state changed. A run of 250 ms is added
          // as such; one of 3 s, or a negative one, adds a microsecond instead.
          const rt::Duration x = *s.state_change - *s.query_start;
          if (x > rt::Duration(0) && x < seconds(1)) took = x;
        }
        q.time += took;
      }
      // It holds locks others may wait for; it is blocked itself only
      // when it waits.
      if (waiting && d > seconds(1)) k.candidates[key] = false;
    }
  }

  if (waiting) {
    const std::string& w = *s.waiting;
    // A wait text with an underscore, longer than one character, gets its own entry. Others, such
    // as a plain "t", go under the empty key, which counts in the total alone.
    const bool typed = w.size() > 1 && w.find('_') != std::string::npos;
    k.waits[typed ? w : std::string()] += 1;
  }
  if (s.xact_start) k.in_transaction += 1;
}

void Collector::ActiveBackend(uint64_t key, uint64_t id, bool waiting, rt::Duration d,
                              const Session& s) {
  // True marks a backend that is itself blocked and is counted as locked later. It must have been
  // in its state for more than a second.
  if (waiting && d > seconds(1)) tick_.candidates[key] = true;
  // A threshold of zero or less turns long-running events off.
  const rt::Duration threshold = env_.long_running_threshold;
  if (threshold <= rt::Duration(0) || d <= threshold) return;
  // Recorded on every tick over the threshold, while long_running_sent lets the event through
  // once. EndOfTick forgets the backend when it is no longer in this set, so a later long query
  // can raise a new event.
  tick_.long_running.insert(key);
  if (!memory_.long_running_sent.insert(key).second) return;
  api_client::Event e;
  e.Start = ts::Now();
  e.UUID = uuid::Rand();
  e.Host = env_.host;
  e.Type = kLongRunningQueryEventType;
  e.Level = "info";
  e.Metric = rt::Sprintf("host.queries.q.%016x.time_us", id);
  e.Duration = Seconds(d);
  e.Digest = id;
  e.Message = rt::Sprintf("Query %016x ", id);
  if (s.datname && !s.datname->empty()) e.Message += "on database '" + *s.datname + "' ";
  if (s.usename && !s.usename->empty()) e.Message += "from user '" + *s.usename + "' ";
  e.Message += rt::Sprintf("has been running for %.f seconds.", Seconds(d));
  SendEvent(std::move(e));
}

// Needs the complete session list: after a partial one, backends that still run would be forgotten
// and their events sent again.
void Collector::EndOfTick(polytick::Time t) {
  TickStats& k = tick_;
  std::erase_if(memory_.last_query, [&](const auto& kv) { return !k.seen.contains(kv.first); });
  std::erase_if(autovacuums_,
                [&](const auto& kv) { return !k.autovacuum_tables.contains(kv.first); });
  std::erase_if(memory_.long_running_sent,
                [&](uint64_t key) { return !k.long_running.contains(key); });
  for (const std::string& table : k.autovacuum_tables) {
    // The run time counts from the tick that first saw the table, not from the worker's real
    // start. A table absent for one complete tick was erased above and starts anew.
    auto [it, fresh] = autovacuums_.try_emplace(table, AutovacuumState{t, {}});
    if (fresh) continue;
    const rt::Duration r = t - it->second.start;
    for (const auto& [level, threshold] : env_.vacuum_events) {
      // Each level fires once per run. With a threshold of 10 minutes and a first sighting at
      // 12:00, the tick at 12:10 already sends the event, and later ticks find the level in
      // triggered.
      if (r < threshold || !it->second.triggered.insert(level).second) continue;
      api_client::Event e;
      e.Start = ts::FromTime(t);
      e.UUID = uuid::Rand();
      e.Host = env_.host;
      e.Type = kLongAutovacuumEventType;
      e.Level = level;
      e.Message =
          rt::Sprintf("autovacuum for %s has been running for %s", table, rt::FormatDuration(r));
      SendEvent(std::move(e));
    }
  }
}

void Collector::AddProcesslistLocks(telemetry::Sample& sample) {
  const TickStats& k = tick_;
  if (k.candidates.empty() || locks_.blockers.empty()) return;
  std::string pids;
  std::unordered_map<uint64_t, double> locked;
  for (const auto& [key, is_locked] : k.candidates) {
    if (!pids.empty()) pids += ',';
    pids += std::to_string(key);
    // Candidates idle in their transaction are asked about as possible blockers but are not
    // counted as locked.
    if (!is_locked) continue;
    auto it = memory_.last_query.find(key);
    if (it != memory_.last_query.end() && it->second != 0) locked[it->second] += 1;
  }
  std::string statement = locks_.blockers;
  // The list replaces a two-character placeholder in a copy, so the stored statement can be used
  // again next tick. Pids 101 and 205 make a list such as "101,205"; it cannot be empty, since
  // candidates were checked above.
  statement.replace(PidListAt(statement), 2, pids);
  auto rows = env_.db->Query(statement);
  if (!rows.ok()) {
    log::Warnln("locks query failed:", rows.error());
    return;
  }
  double total = 0;
  while (rows->Next()) {
    uint64_t pid = 0, blocked = 0;
    if (rows->Scan(pid, blocked) || pid == 0 || blocked == 0) continue;
    auto it = memory_.last_query.find(pid);
    // A blocker without a remembered query has no id to report under, and it is left out of the
    // total as well.
    if (it == memory_.last_query.end() || it->second == 0) continue;
    total += static_cast<double>(blocked);
    sample.Add(rt::Sprintf("pgsql.processlist.query.%016x.lock", it->second),
               static_cast<double>(blocked), g);
  }
  (void)rows->Close();
  if (total != 0) sample.Add("pgsql.totals.processlist.query.lock", total, g);
  double sum = 0;
  for (const auto& [id, n] : locked) {
    sample.Add(rt::Sprintf("pgsql.processlist.query.%016x.locked", id), n, g);
    sum += n;
  }
  if (sum != 0) sample.Add("pgsql.totals.processlist.query.locked", sum, g);
}

void Collector::AddLockMetrics(telemetry::Sample& sample) {
  if (locks_.lock_metrics.empty()) return;
  auto rows = env_.db->Query(locks_.lock_metrics);
  // After other failures the statement is kept and tried again on the next tick.
  if (!rows.ok()) {
    const rt::Error& err = rows.error();
    if (pq::IsServerError(err)) {
      const std::string code = pq::SQLState(err);
      log::Warnln("Lock Metrics query failed:", err, code);
      if (code == "42703") locks_.lock_metrics.clear();  // undefined_column: never again
    } else {
      log::Warnln("Lock Metrics query failed:", err);
    }
    return;
  }
  while (rows->Next()) {
    std::string type, granted;
    int64_t count = 0;
    double wait = 0;
    if (rt::Error err = rows->Scan(type, granted, count, wait)) {
      log::Warnln(err);
      // Points added from earlier rows stay in the sample.
      break;
    }
    // Granted "true" or "t" is reported as held; any other text counts as awaited.
    const std::string name = "pgsql.locks." + telemetry::ScrubMetricNameComponent(type) + "." +
                             (granted == "true" || granted == "t" ? "held" : "awaited");
    sample.Add(name + ".count", static_cast<double>(count), g);
    sample.Add(name + ".wait_us", wait, g);
  }
  (void)rows->Close();
}

void Collector::AddPoints(telemetry::Sample& sample) const {
  const TickStats& k = tick_;
  // Adds the count and time of each key and then the group's totals. A key whose name comes out
  // empty gets no points of its own but is still part of the totals.
  const auto add_group = [&](const auto& accumulators, std::string_view group, auto name_of) {
    pgStat total;
    for (const auto& [key, st] : accumulators) {
      total.count += st.count;
      total.time += st.time;
      const std::string name = name_of(key);
      if (name.empty()) continue;
      const std::string base = rt::Sprint("pgsql.processlist.", group, ".", name);
      sample.Add(base + ".count", st.count, g);
      sample.Add(base + ".time_us", Micros(st.time), g);
    }
    const std::string totals = rt::Sprint("pgsql.totals.processlist.", group);
    sample.Add(totals + ".count", total.count, g);
    sample.Add(totals + ".time_us", Micros(total.time), g);
  };
  add_group(k.states, "state",
            [](const std::string& s) { return telemetry::ScrubMetricNameComponent(s); });
  add_group(k.users, "users", [](const std::string& u) { return u; });
  add_group(k.queries, "query", [](uint64_t id) { return rt::Sprintf("%016x", id); });

  sample.Add("pgsql.status.xact_active", k.in_transaction, g);
  // Typed waits get a point each, and all waits go into the sum: two of one type and one under the
  // empty key give 3. Nothing is sent when no session waits.
  double waiting = 0;
  for (const auto& [key, n] : k.waits) {
    waiting += n;
    if (!key.empty()) {
      sample.Add("pgsql.status.xact_waiting." + telemetry::ScrubMetricNameComponent(key), n, g);
    }
  }
  if (waiting > 0) sample.Add("pgsql.status.xact_waiting", waiting, g);
  sample.Add("pgsql.status.max_running_auto_vacuum.time_us", Micros(k.max_autovacuum), g);
  sample.Add("pgsql.status.max_running_manual_vacuum.time_us", Micros(k.max_manual_vacuum), g);
  sample.Add("pgsql.status.max_running_vacuum.time_us",
             Micros(std::max(k.max_autovacuum, k.max_manual_vacuum)), g);
}

bool Collector::Tick(polytick::Time t, SessionRows& rows, checkin::State& state) {
  tick_.Clear();
  while (rows.Next()) {
    // A row that fails to scan is skipped before it can reach the totals.
    if (rt::Error err = rows.ScanInto(targets_)) {
      log::Println(err);
      continue;
    }
    AddSession(session_);
  }
  // An error with no rows counted fails the tick. With some rows, a partial sample is still sent,
  // but EndOfTick is left out so that memory is not pruned against an incomplete list.
  if (rt::Error err = rows.Close()) {
    log::Println(err);
    if (tick_.rows == 0) {
      state.Error("");
      return false;
    }
  } else {
    EndOfTick(t);
  }
  log::Debugln("getPgStatActivity rows:", tick_.rows);

  telemetry::Sample sample = telemetry::NewSample();
  sample.Host = env_.host;
  sample.Timestamp = ts::FromTime(t);
  // Runs after EndOfTick, so last_query no longer holds backends missing from a complete list.
  AddProcesslistLocks(sample);
  AddLockMetrics(sample);
  AddPoints(sample);
  // Only sessions whose state is literally "active" are counted here, not those judged active by
  // their text. TrySend does not wait, so a full channel costs this observation and not the
  // sample.
  if (auto it = tick_.states.find("active"); it != tick_.states.end() && !env_.conc.IsNil()) {
    if (!env_.conc.TrySend(faultObservation{it->second.count, sample.Timestamp})) {
      log::Println("unable to send conc to fault detection channel");
    }
  }
  env_.metrics.Send(std::move(sample));
  state.Ok();
  return true;
}

}  // namespace qx::main::processlist
