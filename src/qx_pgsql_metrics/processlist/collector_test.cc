// The processlist collector's accounting of the rows of one tick, its
// events and its sample, on hand-made sessions: no server involved.
#include "qx_pgsql_metrics/processlist/collector.h"

#include <map>
#include <string>
#include <vector>

#include "core/digest/pgsql/pgsql.h"
#include "core/ident/ident.h"
#include "gtest/gtest.h"
#include "qx_pgsql_metrics/collector_test_util.h"
#include "rt/fmt.h"

namespace qx::main::processlist {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// The same instant as the text 2027-01-15 08:00:00+00 in the Tick test, so a time read from text
// and the tick's own time can be compared there.
const Time kT0 = Time(seconds(1'800'000'000));

// A sample without points gives an empty map, and of two points with one name the later value
// stays. Reading a name the sample lacks with [] yields 0, so a test that expects 0 has to check
// count() as well.
std::map<std::string, double> Points(const telemetry::Sample& s) {
  std::map<std::string, double> m;
  if (s.Points)
    for (const auto& [name, p] : *s.Points) m[name] = p.Value;
  return m;
}

// Sixteen hex digits with leading zeros, the form in which an id stands in metric names and event
// messages.
std::string Hex(uint64_t id) { return rt::Sprintf("%016x", id); }

// The expected id goes through the digest and ident libraries, so no test holds a literal id that
// a change of the digest rules would make stale.
uint64_t IdOf(std::string text) {
  return ident::IDFromString(std::string(pgsql::Digest(text).digest));
}

// A session of a current server: active for `run`, in a transaction.
Session Active(std::string text, rt::Duration run, int64_t pid = 0) {
  Session s;
  s.now = kT0;
  s.state = "active";
  s.query = std::move(text);
  // All three times are the same, so the running time of the query, the time in the state and the
  // age of the transaction each equal `run`.
  s.query_start = s.state_change = s.xact_start = kT0 - run;
  // What the direct statement returns for a backend that waits for nothing: CONCAT skips the nulls
  // on both sides and leaves the separator.
  s.waiting = "_";
  s.usename = s.datname = "postgres";
  // Pid 0 leaves the field unset, like a server or helper function that returns no pid.
  if (pid) s.pid = pid;
  return s;
}

// A statement that started 5 s before kT0, ran for `took` and then left its transaction open. The
// time charged to it is state_change minus query_start, not the time up to now.
Session IdleInTransaction(std::string text, int64_t pid, rt::Duration took) {
  Session s = Active(std::move(text), seconds(5), pid);
  s.state = "idle in transaction";
  s.state_change = *s.query_start + took;
  s.waiting = "Client_ClientRead";
  return s;
}

// Memory belongs to the fixture, so it outlives a second Make() within one test, and what an
// earlier collector remembered is still there. The channels are shared with the collector through
// Env, which lets a test read what was sent.
class CollectorTest : public ::testing::Test {
 protected:
  // Digests and db stay null and the column list is empty: these tests hand finished sessions to
  // AddSession and skip both the scan and the lock steps, which would need a server.
  Collector& Make(LockStatements locks = {}, rt::Duration threshold = rt::Duration(0),
                  std::map<std::string, rt::Duration> vacuum_events = {}) {
    Env env;
    env.metrics = metrics_;
    env.events = events_;
    env.conc = conc_;
    env.host = 9;
    env.long_running_threshold = threshold;
    env.vacuum_events = std::move(vacuum_events);
    c_ = std::make_unique<Collector>(env, memory_, std::vector<Column>{}, locks);
    return *c_;
  }
  // One error-free tick at `t` over `sessions`; its points.
  std::map<std::string, double> Run(const std::vector<Session>& sessions, Time t = kT0) {
    // The accumulators must be cleared first, or the sessions of the previous run would be counted
    // again. EndOfTick comes after the last session because it is the step that forgets backends
    // and tables not seen in this tick.
    c_->tick().Clear();
    for (const Session& s : sessions) c_->AddSession(s);
    c_->EndOfTick(t);
    telemetry::Sample s = telemetry::NewSample();
    c_->AddPoints(s);
    return Points(s);
  }
  // Takes out what is queued without waiting, so a second call returns just the events raised
  // since the first one.
  std::vector<api_client::Event> Events() {
    std::vector<api_client::Event> out;
    for (auto e = events_.TryRecv(); e.ok(); e = events_.TryRecv()) out.push_back(*e.value);
    return out;
  }

  rt::Chan<telemetry::Sample> metrics_{10};
  rt::Chan<api_client::Event> events_{40};
  // Room for one observation, so a single Send is enough to fill it in the Tick test.
  rt::Chan<faultObservation> conc_{1};
  Memory memory_;
  // Declared after memory_ and so destroyed before it, as the collector keeps a reference to that
  // Memory.
  std::unique_ptr<Collector> c_;
};

// A blockers text that is not empty switches the lock detector on; the empty second text leaves
// the lock metrics off.
const LockStatements kLockDetector{"SELECT blockers (%s)", ""};

TEST_F(CollectorTest, SessionsOfEachServerGeneration) {
  // Outside a transaction, hence no xact_start: it must not count in xact_active. Its state
  // changed 3 s ago, which gives the 3e6 µs of idle time expected below.
  Session idle = Active("select 1", seconds(3));
  idle.state = "idle";
  idle.xact_start.reset();
  idle.waiting = "Client_ClientRead";
  Session background;  // a server process: no state, no text, waits between rounds
  background.now = kT0;
  background.waiting = "Activity_BgWriterMain";
  Session sleeping = Active("select pg_sleep(8)", seconds(2));
  sleeping.waiting = "Timeout_PgSleep";
  Session relation_lock = Active("lock table t", seconds(2));
  relation_lock.waiting = "Lock_relation";
  Session old_waiting = Active("lock table t", seconds(2));  // 9.2 to 9.5: a boolean
  old_waiting.waiting = "t";
  Session old_running = old_waiting;
  old_running.waiting = "f";
  // 9.1: no state nor state_change, the state is in the text.
  Session idle_in_tx_91;
  idle_in_tx_91.now = kT0;
  idle_in_tx_91.query = "<IDLE> in transaction";
  idle_in_tx_91.query_start = idle_in_tx_91.xact_start = kT0 - seconds(4);
  Session running_91 = idle_in_tx_91;
  running_91.query = "select 2";
  // The query started 2 s ago, yet the expected time is 0: the state alone decides that no time is
  // counted.
  Session disabled = Active("", seconds(2));
  disabled.state = "disabled";
  Session long_user = idle;
  long_user.usename = std::string(40, 'A');
  // A dot and a blank both become an underscore, so the two users share the key bob_smith: count 2
  // and 3 s + 3 s = 6e6 µs.
  Session dotted = idle, blank = idle;
  dotted.usename = "Bob.Smith";
  blank.usename = "bob smith";

  const std::string sleep_id = Hex(IdOf("select pg_sleep(8)"));
  // Names in `want` must exist with that value; names in `absent` must not exist at all, not even
  // as 0.
  struct Case {
    std::string name;
    std::vector<Session> sessions;
    std::map<std::string, double> want;
    std::vector<std::string> absent;
  };
  // In the first case the state total is 3, from one idle, one null and one active session. The
  // user count is 2, since the server process has no user name, and xact_active is 1, since the
  // idle session has no transaction. A session without a state is charged 1 µs there, while its
  // query keeps the full time, as the 4e6 of the 9.1 case shows.
  const Case cases[] = {
      {"idle, server processes and sleeps do not wait",
       {idle, background, sleeping},
       {{"pgsql.processlist.state.idle.count", 1},
        {"pgsql.processlist.state.idle.time_us", 3e6},
        {"pgsql.processlist.state.null.count", 1},
        {"pgsql.processlist.state.null.time_us", 1},
        {"pgsql.processlist.state.active.count", 1},
        {"pgsql.processlist.query." + sleep_id + ".count", 1},
        {"pgsql.processlist.query." + sleep_id + ".time_us", 2e6},
        {"pgsql.totals.processlist.state.count", 3},
        {"pgsql.processlist.users.postgres.count", 2},
        {"pgsql.status.xact_active", 1}},
       {"pgsql.status.xact_waiting", "pgsql.status.xact_waiting.timeout_pgsleep",
        "pgsql.status.xact_waiting.client_clientread"}},
      {"a wait event names its type",
       {relation_lock},
       {{"pgsql.status.xact_waiting.lock_relation", 1}, {"pgsql.status.xact_waiting", 1}},
       {}},
      {"a boolean wait counts in the total only",
       {old_waiting, old_running},
       {{"pgsql.status.xact_waiting", 1}},
       {"pgsql.status.xact_waiting.t"}},
      {"9.1 reads the state from the text",
       {idle_in_tx_91, running_91},
       {{"pgsql.processlist.state.idle_in_transaction.count", 1},
        {"pgsql.processlist.state.idle_in_transaction.time_us", 0},
        {"pgsql.processlist.state.null.count", 1},
        {"pgsql.processlist.state.null.time_us", 1},
        {"pgsql.processlist.query." + Hex(IdOf("select 2")) + ".count", 1},
        {"pgsql.processlist.query." + Hex(IdOf("select 2")) + ".time_us", 4e6},
        {"pgsql.status.xact_active", 1}},  // the idle one ends before the transaction count
       {"pgsql.processlist.state.active.count"}},
      {"a disabled session has no time",
       {disabled},
       {{"pgsql.processlist.state.disabled.count", 1},
        {"pgsql.processlist.state.disabled.time_us", 0}},
       {}},
      {"user names are cleaned and cut",
       {long_user, dotted, blank},
       {{"pgsql.processlist.users." + std::string(32, 'a') + ".count", 1},
        {"pgsql.processlist.users.bob_smith.count", 2},
        {"pgsql.processlist.users.bob_smith.time_us", 6e6},
        {"pgsql.totals.processlist.users.count", 3}},
       {"pgsql.processlist.users." + std::string(33, 'a') + ".count"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A new collector for each case, so no accumulator or cached user key carries over.
    Make();
    auto p = Run(k.sessions);
    for (const auto& [name, v] : k.want) {
      // Checked before the value is read: p[name] would insert a 0 for an absent point, and the
      // cases that want 0 would pass without it.
      ASSERT_TRUE(p.count(name)) << name;
      EXPECT_DOUBLE_EQ(p[name], v) << name;
    }
    for (const auto& name : k.absent) EXPECT_EQ(p.count(name), 0u) << name;
    // These points are sent even at zero, so that a graph shows no gap while nothing runs; the
    // cases above contain no vacuum.
    for (const char* always :
         {"pgsql.status.xact_active", "pgsql.status.max_running_auto_vacuum.time_us",
          "pgsql.status.max_running_manual_vacuum.time_us",
          "pgsql.status.max_running_vacuum.time_us"}) {
      EXPECT_EQ(p.count(always), 1u) << always;
    }
  }
}

// With the detector on, a statement that ended between two ticks is still credited to its query,
// here 200 ms as 200000 µs. last_query remembers the id by pid, which keeps the next tick from
// counting the same run again.
TEST_F(CollectorTest, IdleInTransactionCountsOnceAndOnlyWithTheLockDetector) {
  const Session s =
      IdleInTransaction("lock table t in access exclusive mode", 7, milliseconds(200));
  const std::string id = Hex(IdOf("lock table t in access exclusive mode"));
  Make(kLockDetector);
  auto p = Run({s});
  EXPECT_EQ(p["pgsql.processlist.query." + id + ".count"], 1);
  EXPECT_EQ(p["pgsql.processlist.query." + id + ".time_us"], 200000);
  EXPECT_EQ(memory_.last_query.at(7), IdOf("lock table t in access exclusive mode"));
  p = Run({s});  // the same statement, still idle: counted already
  EXPECT_EQ(p.count("pgsql.processlist.query." + id + ".count"), 0u);
  // Another text on the same pid has another id, so it counts although the backend is already
  // remembered.
  Session slow = IdleInTransaction("select 3", 7, seconds(2));  // took too long: 1 µs
  p = Run({slow});
  EXPECT_EQ(p["pgsql.processlist.query." + Hex(IdOf("select 3")) + ".time_us"], 1);
  Run({});
  EXPECT_TRUE(memory_.last_query.empty()) << "a backend not seen is forgotten";

  Make();  // no lock detector: no backend keys
  // Both copies still count in the state metrics, which do not depend on the detector; just the
  // query points need the backend memory.
  p = Run({s, s});
  EXPECT_EQ(p.count("pgsql.processlist.query." + id + ".count"), 0u);
  EXPECT_EQ(p["pgsql.processlist.state.idle_in_transaction.count"], 2);
  EXPECT_TRUE(memory_.last_query.empty());
}

// The event is tied to a backend and its query: raised when the running time passes the threshold,
// then held back until that backend has dropped out of a tick.
TEST_F(CollectorTest, LongRunningQueryEventOncePerRun) {
  const std::string text = "select pg_sleep(12)";
  const uint64_t id = IdOf(text);
  Make(kLockDetector, seconds(10));
  // Under the threshold of 10 s, although 9.5 would be written as 10 in whole seconds: the
  // comparison uses the exact running time.
  Run({Active(text, milliseconds(9500), 42)});
  EXPECT_TRUE(Events().empty());
  // The Duration field keeps 10.6, while the message rounds to 11 seconds.
  Session s = Active(text, milliseconds(10600), 42);
  s.usename = "o'neil";  // inserted as read
  Run({s});
  auto e = Events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].Type, "Long Running Query");
  EXPECT_EQ(e[0].Level, "info");
  EXPECT_EQ(e[0].Host, 9u);
  EXPECT_EQ(e[0].Digest, id);
  EXPECT_DOUBLE_EQ(e[0].Duration, 10.6);
  EXPECT_EQ(e[0].Metric, "host.queries.q." + Hex(id) + ".time_us");
  EXPECT_EQ(e[0].Message, "Query " + Hex(id) +
                              " on database 'postgres' from user 'o'neil' has been running for "
                              "11 seconds.");
  EXPECT_FALSE(e[0].UUID.empty());
  Run({Active(text, milliseconds(11600), 42)});
  EXPECT_TRUE(Events().empty()) << "once while it keeps running";
  // An empty tick forgets pid 42, and with it the note that its event was already sent.
  Run({});
  // With the database unset and the user name empty, the message leaves out both phrases instead
  // of printing empty quotes.
  s.datname.reset();
  s.usename = "";
  Run({s});
  e = Events();
  ASSERT_EQ(e.size(), 1u) << "the backend dropped out, so it may raise it again";
  EXPECT_EQ(e[0].Message, "Query " + Hex(id) + " has been running for 11 seconds.");

  Make({}, seconds(10));  // the lock detector off: no backend keys, no events
  Run({Active(text, seconds(30), 43)});
  EXPECT_TRUE(Events().empty());
}

// A candidate waits on a lock and has been in its state for a second or more. The value kept with
// the pid is true for the active session 11 and false for session 13, which is idle in its
// transaction.
TEST_F(CollectorTest, BlockerCandidates) {
  Make(kLockDetector);
  Session locked = Active("lock table t", seconds(3), 11);
  locked.waiting = "Lock_relation";
  Session fresh = locked;  // waiting for less than a second
  fresh.pid = 12;
  fresh.state_change = kT0 - milliseconds(500);
  Session idle = IdleInTransaction("select 1", 13, milliseconds(10));
  idle.waiting = "Lock_transactionid";
  idle.state_change = kT0 - seconds(2);
  Run({locked, fresh, idle});
  // This refers to the live tick, so it has to be read before another Run() clears it.
  const auto& cand = c_->tick().candidates;
  EXPECT_EQ(cand.size(), 2u);
  EXPECT_TRUE(cand.at(11));
  EXPECT_FALSE(cand.at(13));
}

TEST_F(CollectorTest, AutovacuumEventsPerTableAndLevel) {
  struct TextCase {
    std::string text;
    std::string table;  // "" for none
  };
  // A table is reported just for the schema.table form. A name with no dot, with two dots or with
  // an empty schema gives none, and so does a task that is neither a vacuum nor an analyze.
  for (const TextCase& k : std::vector<TextCase>{
           {"autovacuum: VACUUM ANALYZE public.orders", "public.orders"},
           {"autovacuum: VACUUM public.orders (to prevent wraparound)", "public.orders"},
           {"autovacuum: ANALYZE public.orders", "public.orders"},
           {"autovacuum: BRIN summarize public.idx 12", ""},
           {"autovacuum: VACUUM orders", ""},
           {"autovacuum: VACUUM a.b.c", ""},
           {"autovacuum: VACUUM .orders", ""},
           {"autovacuum:", ""},
       }) {
    auto t = AutovacuumTable(k.text);
    // value_or lets "" in the table of cases stand for an empty optional.
    EXPECT_EQ(t.value_or(""), k.table) << k.text;
  }

  Make({}, rt::Duration(0), {{"info", minutes(1)}, {"warn", minutes(30)}});
  // Already 90 s old on the first tick, beyond the info level of one minute, but no event is due
  // yet: the time counts from the tick on which the table was first seen, not from query_start.
  const Session vacuum = Active("autovacuum: VACUUM ANALYZE public.orders", seconds(90));
  std::vector<std::pair<int, std::string>> got;  // seconds after the first tick, level
  // Ticks run from 0 to 1860 s in steps of 30. The one after 1800 is there to show that the warn
  // event does not repeat.
  for (int s = 0; s <= 31 * 60; s += 30) {
    auto p = Run({vacuum}, kT0 + seconds(s));
    if (s == 0) {
      EXPECT_EQ(p["pgsql.status.max_running_auto_vacuum.time_us"], 90e6);
      EXPECT_EQ(p["pgsql.status.max_running_vacuum.time_us"], 90e6);
      EXPECT_EQ(p["pgsql.processlist.query." + Hex(AutovacuumQueryID()) + ".count"], 1);
    }
    // Drained on each tick, so that an event can be matched with the tick that raised it.
    for (const auto& e : Events()) {
      got.emplace_back(s, e.Level);
      EXPECT_EQ(e.Type, "Long-running autovacuum");
      // Start holds the time of the tick that raised the event, not the time the vacuum began.
      EXPECT_EQ(e.Start, static_cast<uint32_t>(1'800'000'000 + s));
      EXPECT_EQ(e.Message, s == 60 ? "autovacuum for public.orders has been running for 1m0s"
                                   : "autovacuum for public.orders has been running for 30m0s");
    }
  }
  EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{{60, "info"}, {1800, "warn"}}));
  Run({}, kT0 + minutes(40));  // gone for one tick: a new run
  // The new run starts at minute 41, so minute 42 is exactly one minute in: info is raised again
  // and warn is still far off.
  Run({vacuum}, kT0 + minutes(41));
  Run({vacuum}, kT0 + minutes(42));
  auto e = Events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].Level, "info");

  Make();  // without thresholds no table is followed
  Run({vacuum});
  Run({vacuum}, kT0 + minutes(5));
  EXPECT_TRUE(Events().empty());
}

// Rows of text values, one per column, with an error at the end.
class FakeRows : public SessionRows {
 public:
  FakeRows(std::vector<std::vector<std::optional<std::string>>> rows, rt::Error end)
      : rows_(std::move(rows)), end_(std::move(end)) {}
  // The first call wraps at_ from the largest size_t to 0, so Next() must come before the first
  // scan. An empty row list returns false at once.
  bool Next() override { return ++at_ < rows_.size(); }
  rt::Error ScanInto(std::span<const pq::Dest> targets) override {
    for (size_t i = 0; i < targets.size(); ++i) {
      const auto& v = rows_[at_][i];
      // Store gets the text and a null flag and returns the reason of a failure, empty on success.
      // Scanning stops at the first failing column, with the targets before it already filled. A
      // row needs a value for each target.
      if (std::string why = targets[i].Store(v.value_or(""), !v); !why.empty()) {
        return rt::Error::New(why);
      }
    }
    return {};
  }
  // The error appears here and not in Next(), so a caller learns only at Close() whether the rows
  // ended normally or were cut off.
  rt::Error Close() override { return end_; }

 private:
  std::vector<std::vector<std::optional<std::string>>> rows_;
  rt::Error end_;
  size_t at_ = static_cast<size_t>(-1);
};

TEST_F(CollectorTest, TickOfAResultSetThatEndsInAnError) {
  auto lines = testutil::LogLines::Install();
  testutil::RestoreStderr restore;
  checkin::testing::Reset();
  auto state = checkin::Start(kTask);
  // Sets the meaning of each position in the rows below, so the two must keep the same order.
  const std::vector<Column> cols{Column::kState, Column::kPid, Column::kNow, Column::kStateChange};
  Env env;
  env.metrics = metrics_;
  env.conc = conc_;
  env.host = 9;
  // Planted to show whether the end-of-tick bookkeeping ran: it would drop this pid, which is in
  // none of the rows.
  memory_.last_query[5] = 77;  // a backend from earlier ticks
  Collector c(env, memory_, cols, kLockDetector);
  const std::string now = "2027-01-15 08:00:00+00";
  // Row one was active for 0.5 s, or 500000 µs. Row four has no state_change, so it raises the
  // active count to 2 but adds no time. With row three skipped the state total is 3, and the idle
  // session adds 60 s, or 60e6 µs.
  const std::vector<std::vector<std::optional<std::string>>> rows{
      {"active", "1", now, "2027-01-15 07:59:59.5+00"},
      {"idle", "2", now, "2027-01-15 07:59:00+00"},
      {"active", "3", "not a time", "2027-01-15 07:59:59+00"},  // skipped
      {"active", "4", now, std::nullopt},
  };
  FakeRows after_three(rows, rt::Error::New("connection lost"));
  // Rows did arrive before the error, so the sample goes out and the state stays OK; the error is
  // just logged.
  ASSERT_TRUE(c.Tick(kT0, after_three, *state));
  auto sample = metrics_.TryRecv();
  ASSERT_TRUE(sample.ok());
  EXPECT_EQ(sample.value->Timestamp, 1'800'000'000u);
  EXPECT_EQ(sample.value->Host, 9u);
  auto p = Points(*sample.value);
  EXPECT_EQ(p["pgsql.processlist.state.active.count"], 2);
  EXPECT_EQ(p["pgsql.processlist.state.active.time_us"], 500000);
  EXPECT_EQ(p["pgsql.processlist.state.idle.time_us"], 60e6);
  EXPECT_EQ(p["pgsql.totals.processlist.state.count"], 3);
  EXPECT_TRUE(memory_.last_query.count(5)) << "no bookkeeping after a failed result set";
  EXPECT_EQ(state->Get(), "OK");
  EXPECT_TRUE(lines->Has("connection lost"));
  EXPECT_TRUE(lines->Has("converting \"not a time\" to timestamp"));
  // The observation carries the number of active sessions, 2, with the time of the tick.
  auto obs = conc_.TryRecv();
  ASSERT_TRUE(obs.ok());
  EXPECT_EQ(obs.value->value, 2);
  EXPECT_EQ(obs.value->timestamp, 1'800'000'000u);

  // An error before any row is a failed tick: no sample, and the state turns to Error.
  FakeRows at_once({}, rt::Error::New("server closed the connection"));
  EXPECT_FALSE(c.Tick(kT0, at_once, *state));
  EXPECT_EQ(state->Get(), "Error");
  EXPECT_FALSE(metrics_.TryRecv().ok()) << "no sample";

  // A full observation channel drops the observation, not the sample.
  conc_.Send({});
  FakeRows one({rows[0]}, {});
  ASSERT_TRUE(c.Tick(kT0 + seconds(1), one, *state));
  EXPECT_TRUE(metrics_.TryRecv().ok());
  EXPECT_TRUE(lines->Has("unable to send conc to fault detection channel"));
  EXPECT_EQ(state->Get(), "OK");
  EXPECT_TRUE(memory_.last_query.empty()) << "bookkeeping after an error-free result set";
  (void)conc_.TryRecv();
  // The channel was emptied just before, so an absent observation cannot be put down to a full
  // one.
  FakeRows idle_only({rows[1]}, {});
  ASSERT_TRUE(c.Tick(kT0 + seconds(2), idle_only, *state));
  EXPECT_FALSE(conc_.TryRecv().ok()) << "no active session, no observation";
  state->Exit();
}

}  // namespace
}  // namespace qx::main::processlist
