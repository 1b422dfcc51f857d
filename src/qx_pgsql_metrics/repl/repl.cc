/*
 * Watches replication by reading one status row per tick and comparing it with what the tick
 * before left behind. setCapabilities fills the process-wide Flags once, and these steer which
 * queries fetchClusterStatus issues. GetReplicationStatus then passes each status through
 * setRoles, which updates the primary and secondary states, before it derives events and metrics
 * from them. The states live in the collector's loop, so a new run starts undetermined, while the
 * Flags outlast it. A failed read leaves the states as they were.
 */
#include "qx_pgsql_metrics/repl/repl.h"

#include <atomic>
#include <charconv>
#include <mutex>
#include <optional>

#include "common/atomic.h"
#include "common/trilean.h"
#include "core/uuid/uuid.h"
#include "dbagent/options.h"
#include "eventreporter/eventreporter.h"
#include "log/log.h"
#include "metricagent/prefix.h"
#include "qx_pgsql_metrics/showall/showall.h"
#include "qx_pgsql_metrics/statements/probe.h"
#include "rt/fmt.h"

namespace qx::repl {

namespace {

using common::Trilean;

// Atomics, because detection and collector may run on different threads; fetch_mu guards fetch
// alone.
struct Flags {
  std::atomic<Trilean> wal_receiver_view{Trilean::kUninitialized};
  std::atomic<Trilean> wal_senders{Trilean::kUninitialized};
  std::atomic<Trilean> wal_names{Trilean::kUninitialized};
  common::AtomicBool detected;
  std::mutex fetch_mu;
  std::function<rt::Result<clusterStatus>(dbcontrol::DB&)> fetch;  // null: the real read
};

// Allocated and not freed, so a task still running at process exit finds it intact.
Flags& F() {
  static Flags* f = new Flags;  // process-wide for the whole run
  return *f;
}

std::string Prefixed(std::string_view sql) {
  return metricagent::SQLCommentPrefix() + std::string(sql);
}

rt::Result<int64_t> Count(dbcontrol::DB& db, std::string_view sql) {
  int64_t n = 0;
  if (rt::Error err = db.QueryRow(Prefixed(sql)).Scan(n)) return err;
  return n;
}

// Carries two answers: an error means the view cannot be read, which is what setCapabilities asks,
// and the value says whether a receiver runs.
rt::Result<bool> walReceiverRunning(dbcontrol::DB& db) {
  auto n = Count(db, "SELECT COUNT(*) FROM pg_stat_wal_receiver");
  if (!n.ok()) return n.error();
  return *n > 0;
}

void setCapabilities(dbcontrol::DB& db) {
  Flags& f = F();
  // A null db returns before the flag is set, so a later call with a real one still detects. The
  // flag is set ahead of the probes, hence a failed probe is not repeated.
  if (!db || f.detected.Set(true)) return;
  f.wal_receiver_view = common::ToTrilean(walReceiverRunning(db).ok());
  const sendstuff::Vars settings = showall::GetVars();
  // On an error, such as a missing wal_level, the flag stays uninitialized and secondaries are not
  // counted.
  if (auto avail = walSendersAvail(settings); avail.ok()) {
    f.wal_senders = common::ToTrilean(*avail);
  }
  // The default, replaced below when the settings show Citus.
  SetRole("postgres");
  auto citus = settings.find("citus.version");
  if (citus != settings.end() && !citus->second.empty()) {
    auto nodes = Count(db, "SELECT COUNT(*) FROM pg_dist_node");
    // A failed count and an empty node table both give "citus"; one registered node makes it the
    // coordinator.
    SetRole(nodes.ok() && *nodes > 0 ? kCitusCoordinator : "citus");
  }
}

std::string clusterStatusQuery(dbcontrol::DB& db) {
  Flags& f = F();
  if (!common::Known(f.wal_names)) {
    // The server's own function only: one of that name elsewhere says
    // nothing about the server's version.
    f.wal_names = common::ToTrilean(
        statements::ProbePgProc(db, "pg_catalog", "pg_last_wal_receive_lsn").found);
  }
  const bool wal = common::IsTrue(f.wal_names);
  // The order must match the Scan in fetchClusterStatus. The paused functions raise an error on a
  // server that is not in recovery, hence the recovery test in front of them.
  const std::string_view columns[7] = {
      "pg_is_in_recovery()",
      wal ? "pg_is_in_recovery() AND pg_is_wal_replay_paused()"
          : "pg_is_in_recovery() AND pg_is_xlog_replay_paused()",
      wal ? "pg_last_wal_receive_lsn() IS NULL" : "pg_last_xlog_receive_location() IS NULL",
      wal ? "pg_last_wal_replay_lsn() IS NULL" : "pg_last_xlog_replay_location() IS NULL",
      wal ? "pg_last_wal_receive_lsn() = pg_last_wal_replay_lsn()"
          : "pg_last_xlog_receive_location() = pg_last_xlog_replay_location()",
      "pg_last_xact_replay_timestamp() IS NULL",
      "EXTRACT (EPOCH FROM now() - pg_last_xact_replay_timestamp())::DOUBLE PRECISION"};
  std::string sql = "SELECT ";
  for (size_t i = 0; i < 7; ++i) {
    if (i > 0) sql += ",\n\t\t";
    sql += columns[i];
  }
  return sql;
}

rt::Result<clusterStatus> fetchClusterStatus(dbcontrol::DB& db) {
  Flags& f = F();
  clusterStatus s;
  s.WalSendAvail = common::IsTrue(f.wal_senders);
  // These two columns are NULL when a position or the replay timestamp is missing, as on a
  // primary, so they need targets that can be empty.
  std::optional<bool> equal;
  std::optional<double> lag;
  if (rt::Error err = db.QueryRow(Prefixed(clusterStatusQuery(db)))
                          .Scan(s.IsInRecovery, s.ReplayPaused, s.ReceiveNull, s.ReplayNull, equal,
                                s.XactReplayNull, lag)) {
    return err;
  }
  // The comparison is NULL when either position is. Both missing then counts as equal; received
  // missing but replayed present, as when WAL comes from an archive, counts as different.
  s.Equal = equal ? *equal : s.ReceiveNull == s.ReplayNull;
  s.ReplLagSecs = lag.value_or(0);
  rt::Error err;
  if (s.IsInRecovery) {
    // A caught-up secondary whose last replayed transaction is old is idle
    // or cut off; only the receiver's view tells which.
    if (s.Equal && common::IsTrue(f.wal_receiver_view) && s.ReplLagSecs > 1.0) {
      auto running = walReceiverRunning(db);
      s.WalRecvRunning = running.ok() && *running;
      if (!running.ok()) err = running.error();
    } else {
      s.WalRecvRunning = true;
    }
  }
  // Skipped without WAL senders, which leaves NumSecondaries at -1, "not counted", as distinct
  // from 0, "nobody connected". An earlier error skips it as well, since the read fails anyway.
  if (common::IsTrue(f.wal_senders) && !err) {
    auto n = Count(db, "SELECT COUNT(*) FROM pg_stat_replication");
    if (n.ok()) {
      s.NumSecondaries = *n;
    } else {
      err = n.error();
    }
  }
  if (err) return err;
  return s;
}

// Copies the replacement under the lock and calls it outside, so a slow read does not hold up
// SetFetchClusterStatus.
rt::Result<clusterStatus> FetchClusterStatus(dbcontrol::DB& db) {
  std::function<rt::Result<clusterStatus>(dbcontrol::DB&)> fetch;
  {
    std::lock_guard<std::mutex> l(F().fetch_mu);
    fetch = F().fetch;
  }
  return fetch ? fetch(db) : fetchClusterStatus(db);
}

// Equal and ReplLagSecs are left out: they move with ordinary traffic and would log a state line
// at nearly every tick.
bool stateChanged(const clusterStatus& a, const clusterStatus& b) {
  return a.IsInRecovery != b.IsInRecovery || a.ReplayPaused != b.ReplayPaused ||
         a.ReceiveNull != b.ReceiveNull || a.ReplayNull != b.ReplayNull ||
         a.XactReplayNull != b.XactReplayNull || a.WalRecvRunning != b.WalRecvRunning ||
         a.WalSendAvail != b.WalSendAvail || a.NumSecondaries != b.NumSecondaries;
}

// The event a change of the secondary state from `was` to `now` raises.
struct Transition {
  std::string_view text, level;
};
// Transitions from or to "no" and "undetermined" raise nothing, and neither does broken to paused,
// as replication has not started again by then.
std::optional<Transition> EventFor(ReplicationStatus was, ReplicationStatus now) {
  using RS = ReplicationStatus;
  if (now == RS::kBroken && (was == RS::kOk || was == RS::kPaused)) {
    return Transition{"PostgreSQL Replication Stopped", "warn"};
  }
  if (now == RS::kPaused && was == RS::kOk)
    return Transition{"PostgreSQL Replication Paused", "info"};
  if (now == RS::kOk && (was == RS::kBroken || was == RS::kPaused)) {
    return Transition{"PostgreSQL Replication Started", "info"};
  }
  return std::nullopt;
}

}  // namespace

std::string_view String(ReplicationStatus s) {
  switch (s) {
    case ReplicationStatus::kNo:
      return "no";
    case ReplicationStatus::kBroken:
      return "broken";
    case ReplicationStatus::kPaused:
      return "paused";
    case ReplicationStatus::kOk:
      return "ok";
    default:
      return "";
  }
}

std::string clusterStatus::String() const {
  return rt::Sprintf(
      "{IsInRecovery:%v ReplayPaused:%v ReceiveNull:%v ReplayNull:%v Equal:%v XactReplayNull:%v "
      "WalRecvRunning:%v WalSendAvail:%v ReplLagSecs:%v NumSecondaries:%v}",
      IsInRecovery, ReplayPaused, ReceiveNull, ReplayNull, Equal, XactReplayNull, WalRecvRunning,
      WalSendAvail, ReplLagSecs, NumSecondaries);
}

rt::Result<bool> walSendersAvail(const sendstuff::Vars& settings) {
  auto get = [&](const char* name) {
    auto it = settings.find(name);
    return it == settings.end() ? std::string() : it->second;
  };
  const std::string senders = get("max_wal_senders");
  int64_t n = 0;
  auto [end, ec] = std::from_chars(senders.data(), senders.data() + senders.size(), n);
  // The whole text has to be a number: "10kB", an overflowing value and a missing setting, read as
  // empty, are errors.
  if (ec != std::errc() || end != senders.data() + senders.size()) {
    return rt::Errorf("strconv.Atoi: parsing %q: invalid syntax", senders);
  }
  // Decided before wal_level is looked at, so 0 senders with no wal_level is a plain false and no
  // error.
  if (n <= 0) return false;
  const std::string level = get("wal_level");
  if (level.empty()) return rt::Error::New("wal_level not found");
  return level != "minimal";
}

std::string_view Capability(bool primary, bool secondary) {
  if (primary && secondary) return kPrimarySecondary;
  if (primary) return kPrimary;
  if (secondary) return kSecondary;
  return kStandalone;
}

void setRoles(const clusterStatus& s, ReplicationStatus* primary, ReplicationStatus* secondary,
              int64_t* secondaries) {
  using RS = ReplicationStatus;
  // A server that can send WAL but has no secondary is broken, not "no", so it keeps its PRIMARY
  // capability.
  const RS new_primary = s.WalSendAvail && s.NumSecondaries > 0 ? RS::kOk
                         : s.WalSendAvail                       ? RS::kBroken
                                                                : RS::kNo;
  RS new_secondary = RS::kNo;
  if (s.IsInRecovery) {
    new_secondary = !s.WalRecvRunning ? RS::kBroken : s.ReplayPaused ? RS::kPaused : RS::kOk;
  }
  // A count that moves from 2 to 3 leaves both states at ok but is still a change, so the new
  // number gets logged and sent.
  const bool changed = new_primary != *primary || new_secondary != *secondary ||
                       (*secondaries >= 0 && *secondaries != s.NumSecondaries);
  if (!changed) return;
  // Empty only while a state is undetermined, on the first call; a server with neither capability
  // gives the standalone text instead.
  const std::string_view was = Known(*primary) && Known(*secondary)
                                   ? Capability(Capable(*primary), Capable(*secondary))
                                   : std::string_view();
  const std::string_view now = Capability(s.WalSendAvail, s.IsInRecovery);
  const std::string role = ReadRole();
  std::string msg;
  if (was.empty()) {
    msg = rt::Sprintf("current role: %s/%s", role, now);
  } else if (was == now) {
    // The capability is the same but a state or the count moved, as when a primary goes from 2
    // secondaries to 0.
    msg = rt::Sprintf("role %s/%s", role, now);
  } else {
    msg = rt::Sprintf("role changed: was %s/%s and now is %s/%s", role, was, role, now);
  }
  if (s.IsInRecovery) {
    if (!s.WalRecvRunning) {
      msg += " (replication stopped)";
    } else if (s.ReplayPaused) {
      msg += " (replication paused)";
    }
  }
  if (s.WalSendAvail && s.NumSecondaries != -1) {
    msg += rt::Sprintf(", serving %d secondaries", s.NumSecondaries);
  }
  log::Println(msg);
  *primary = new_primary;
  *secondary = new_secondary;
  *secondaries = s.NumSecondaries;
  // Runs on each change, so a pause or a new count sends the same role and capability again.
  SendRole(now, role);
}

// Splits the age of the last replayed transaction by its meaning. With equal positions nothing is
// left to replay, so an age of 30 s is time without data, {0, 30}; with replay behind, an age of 5
// s is real delay, {5, 0}. Without an age, the delay is 0 if the receiver runs and -1 if not. The
// caller sends just the values above zero.
std::pair<double, double> getReplicationLagSecs(const clusterStatus& s) {
  if (!s.IsInRecovery || s.ReceiveNull || s.ReplayNull) return {-1, 0};
  if (s.Equal) {
    if (s.ReplLagSecs > 0) return {0, s.ReplLagSecs};
    return {s.WalRecvRunning ? 0 : -1, 0};
  }
  // Replay behind the received WAL: the age of the last replayed
  // transaction is the delay, paused or not.
  if (s.ReplLagSecs > 0) return {s.ReplLagSecs, 0};
  return {s.WalRecvRunning ? 0 : -1, 0};
}

rt::Error CheckClusterViews(dbcontrol::DB& db) {
  setCapabilities(db);
  auto s = FetchClusterStatus(db);
  return s.ok() ? rt::Error() : s.error();
}

void GetReplicationStatus(const rt::Chan<telemetry::Sample>& metrics,
                          const rt::Chan<api_client::Event>& events,
                          const rt::Chan<polytick::Time>& ticks, dbcontrol::DB& db,
                          checkin::State& state) {
  // Returns at once when CheckClusterViews has already run the detection.
  setCapabilities(db);
  const uint64_t host = dbagent::GlobalOptions().host_id;
  ReplicationStatus primary = ReplicationStatus::kUndetermined;
  ReplicationStatus secondary = ReplicationStatus::kUndetermined;
  int64_t secondaries = -1;
  clusterStatus logged;
  // A default status has -1 here, which would equal a standalone server's first read and suppress
  // its state line.
  logged.NumSecondaries = 0;
  bool first = true;
  ReplicationStatus remembered = ReplicationStatus::kUndetermined;
  while (auto tick = ticks.Recv()) {
    const ts::Ts t = ts::FromTime(*tick);
    auto s = FetchClusterStatus(db);
    state.CondOk(s.ok());
    if (!s.ok()) {
      log::Warnln("GetReplicationLag query failed:", s.error());
      // The states stay untouched, so a change during a failed read is still noticed at the next
      // good one.
      continue;
    }
    if (stateChanged(*s, logged)) {
      logged = *s;
      log::Println("state: " + s->String());
    }
    // Has to precede the event and metric code below, which reads the states it writes.
    setRoles(*s, &primary, &secondary, &secondaries);

    // The state found at startup is a baseline, not an event. It must be stored, because EventFor
    // yields nothing from "undetermined" and remembered would then never move.
    if (first) {
      first = false;
      remembered = secondary;
    } else if (auto e = EventFor(remembered, secondary)) {
      if (e->level == "warn") {
        log::Warnln(e->text);
      } else {
        log::Println(e->text);
      }
      api_client::Event ev;
      ev.Start = t;
      ev.UUID = uuid::Rand();
      ev.Host = host;
      ev.Type = std::string(e->text);
      ev.Message = std::string(e->text);
      ev.Level = std::string(e->level);
      (void)eventreporter::SendEvent(events, std::move(ev));
      // Moves only together with an event. Over ok, broken, paused, ok it stays at broken through
      // the pause, so the last step raises "Started". A server first seen as no secondary stays at
      // "no" and raises nothing for the whole run.
      remembered = secondary;
    }

    telemetry::Sample sample = telemetry::NewSample();
    sample.Host = host;
    sample.Timestamp = t;
    if (Capable(secondary)) {
      // Seconds become microseconds below: a delay of 5 is sent as 5000000.
      auto [delay, nodata] = getReplicationLagSecs(*s);
      if (delay > 0)
        sample.Add("pgsql.status.replication_delay_us", delay * 1e6, telemetry::kGauge);
      if (nodata > 0) {
        sample.Add("pgsql.status.replication_nodata_us", nodata * 1e6, telemetry::kGauge);
      }
    }
    if (primary == ReplicationStatus::kOk && s->NumSecondaries > 0) {
      sample.Add("pgsql.status.secondaries.count", static_cast<double>(s->NumSecondaries),
                 telemetry::kGauge);
    }
    // A standalone server fills no point, and its empty sample is not sent.
    if (sample.GetNumMetrics() > 0) metrics.Send(std::move(sample));
  }
}

namespace testing {
void SetFetchClusterStatus(std::function<rt::Result<clusterStatus>(dbcontrol::DB&)> fetch) {
  std::lock_guard<std::mutex> l(F().fetch_mu);
  F().fetch = std::move(fetch);
}
// Leaves a replaced status read in place; SetFetchClusterStatus(nullptr) removes that.
void Reset() {
  Flags& f = F();
  f.wal_receiver_view = Trilean::kUninitialized;
  f.wal_senders = Trilean::kUninitialized;
  f.wal_names = Trilean::kUninitialized;
  f.detected.Set(false);
  ResetRole();
}
}  // namespace testing

}  // namespace qx::repl
