/*
 * Decides which query samples get an EXPLAIN plan and attaches it on their way to the output
 * channel. handleSamples cleans the database name, asks canExplain for a verdict, and either
 * queues the sample or forwards it at once. A second task, explainSamples, waits for credentials
 * and then hands queued samples to an Explainer, which holds one connection and switches it when
 * the database changes. Shutdown has a fixed order: the queue closes, the task drains it and
 * closes its connection, and then handleSamples returns.
 */
#include "qx_pgsql_metrics/samples.h"

#include <memory>
#include <optional>
#include <string>

#include "core/digest/flags.h"
#include "core/digest/pgsql/pgsql.h"
#include "dbagent/options.h"
#include "dbcontrol/pq/error.h"
#include "eventreporter/eventreporter.h"
#include "log/log.h"
#include "metricagent/options.h"
#include "qx_pgsql_metrics/connect_db.h"
#include "qx_pgsql_metrics/snapshot/snapshot.h"
#include "rt/select.h"
#include "rt/task.h"

namespace qx::main {

namespace {

// Samples that may wait for the EXPLAIN task. One more can be in the task's hands, so at most six
// are held back at a time.
constexpr int kQueueCapacity = 5;
constexpr uint32_t kRefreshSeconds = 10;

bool UnknownDatabase(std::string_view db) {
  return db.empty() || db == "unknown_database" || db == "null_database";
}

// The EXPLAIN task's own state: its credential copy and at most one open
// connection, to the database its map names.
class Explainer {
 public:
  // Settings and memory are kept by reference, so both must outlive this object. The two times
  // start equal, so the first refresh is measured from construction.
  Explainer(CredentialMap creds, const ExplainSettings& settings,
            const rt::Chan<api_client::Event>& events, const rt::Chan<telemetry::Sample>& metrics)
      : creds_(std::move(creds)),
        s_(settings),
        memory_(settings.memory ? *settings.memory : ProcessExplainMemory()),
        events_(events),
        metrics_(metrics) {
    now_ = last_refresh_ = memory_.now();
  }
  ~Explainer() { CloseDB(); }

  // Attaches a plan or an EXPLAIN error to *s where it can.
  void Handle(api_client::QuerySample* s) {
    // Set once the server has shown that it cannot EXPLAIN; from then on samples pass through
    // untouched.
    if (disabled_) return;
    if (UnknownDatabase(s->Database)) {
      log::Debugln("Can't EXPLAIN query for unknown database");
      Refresh();
      return;
    }
    const uint64_t db_key = DatabaseKey(s->Database);
    now_ = memory_.now();
    // A database that recently refused a connection is skipped, so a run of samples for it does
    // not cause a connection attempt each time. The connection that is open, to another database,
    // still gets its refresh.
    if (memory_.Failing(db_key, now_)) {
      Refresh();
      return;
    }
    if (db_ && creds_["db"] == s->Database) {
      Refresh();
    } else {
      // The old connection is closed before the new one is opened, which keeps the task at one
      // connection at a time.
      CloseDB();
      // The name is stored before the outcome is known. After a failure db_ is empty, so the test
      // above cannot take this name for an open connection.
      creds_["db"] = s->Database;
      last_refresh_ = now_;
      auto opened = s_.connect ? s_.connect(creds_) : getDB(creds_, true, true);
      if (!opened.ok()) {
        log::Debugln("Can't EXPLAIN query for database we can't connect to:", s->Database);
        memory_.failures.Update(db_key, now_);
        api_client::Event e;
        e.Host = s->Host;
        e.Type = "Database Connection Error";
        e.Level = "info";
        e.Message = rt::Sprintf(
            "Failed connecting to database [%s] to explain query [%016x](qx.query.id=%016x)",
            s->Database, s->Query, s->Query);
        eventreporter::SendEvent(events_, std::move(e));
        return;
      }
      db_ = std::move(opened).value();
    }

    // Text is dereferenced unchecked: callers must pass samples that have one, as handleSamples
    // does by asking CanExplain() first.
    ExplainResult r = explainQuery(db_, s->Query, *s->Text, s->Database, s_.scrub, memory_);
    if (r.err) {
      Failed(s, r);
      return;
    }
    s->Plan = std::move(r.plan);
    std::vector<telemetry::Specimen> points = r.insights.getMetrics(s->Query);
    if (!points.empty()) {
      telemetry::Sample m = telemetry::NewSample();
      m.Host = s_.host;
      m.Timestamp = ts::Now();
      for (auto& p : points) m.Add(p.Name, p.Value, p.Type);
      // At shutdown the metric channel may close while an EXPLAIN still
      // runs (the sender stops waiting for this stage after its limit).
      if (!metrics_.SendUnlessClosed(std::move(m)))
        log::Debugln("EXPLAIN: metric channel closed, sequential-scan points dropped");
    }
    if (s_.feature) s_.feature->SetState(features::ServiceState::kOk);
  }

 private:
  // Sorts an EXPLAIN error into three outcomes. Unsupported syntax turns the task off for good, a
  // blacklisted statement leaves the sample with neither plan nor error, and anything else is
  // logged and attached as ExplainError.
  void Failed(api_client::QuerySample* s, ExplainResult& r) {
    if (r.err.Is(ErrExplainUnsupported())) {
      std::string text =
          "Syntax error trying to EXPLAIN sample, disabling EXPLAINs for future samples: " +
          r.err.message();
      if (s_.feature) {
        s_.feature->SetStateExtra(features::ServiceState::kUnsupported,
                                  features::ServiceStateSeverity::kInfo, text);
      }
      log::Warnln(text);
      CloseDB();
      disabled_ = true;
      return;
    }
    if (r.err.Is(ErrExplainBlacklisted())) {
      log::Debugf("Rejected by blacklist %s / %d", s->Database, s->Query);
      return;
    }
    const size_t len = s->Text ? s->Text->size() : 0;
    if (const pq::ErrorInfo* info = pq::Info(r.err); info && info->kind == pq::ErrorKind::kServer) {
      log::Printf("Can't EXPLAIN query %s / %016x (%d bytes): %s - %s", s->Database, s->Query, len,
                  info->code, info->message);
    } else {
      log::Printf("Can't EXPLAIN query %s / %016x (%d bytes): %s", s->Database, s->Query, len,
                  r.err.message());
    }
    s->ExplainError = std::move(r.explain_error);
  }

  // Clears the statistics snapshot of the open connection every ten seconds
  // or so, so that the plans see current statistics.
  void Refresh() {
    // A gap of exactly 10 does nothing, while 11 clears the snapshot. No timer calls this, so an
    // idle task does not refresh until its next sample.
    if (now_.Sub(last_refresh_) <= kRefreshSeconds) return;
    last_refresh_ = now_;
    if (db_) snapshot::ClearPgStatSnapshot(db_);
  }

  // Assigning an empty handle makes the later tests of db_ false, so calling this twice is
  // harmless.
  void CloseDB() {
    if (db_) db_.Close();
    db_ = dbcontrol::DB();
  }

  CredentialMap creds_;
  const ExplainSettings& s_;
  ExplainMemory& memory_;
  rt::Chan<api_client::Event> events_;
  rt::Chan<telemetry::Sample> metrics_;
  dbcontrol::DB db_;
  ts::Ts now_{}, last_refresh_{};
  bool disabled_ = false;
};

}  // namespace

ExplainSettings ProcessExplainSettings(features::FeatureHandle feature) {
  const metricagent::Options& mo = metricagent::GlobalOptions();
  ExplainSettings s;
  s.host = dbagent::GlobalOptions().host_id;
  // Negative options are raised to 0 before the cast; otherwise -1 would turn into 4294967295
  // slots.
  s.max_sample_slots =
      static_cast<uint32_t>(std::max<int64_t>(0, dbagent::GlobalOptions().max_sample_slots));
  s.scrub = (mo.disable_sampling_text && !mo.dyn_sample_text) ||
            (mo.sample_text_whitelist && !mo.sample_text_whitelist->empty());
  s.feature = std::move(feature);
  return s;
}

rt::Result<ExplainVerdicts> NewExplainVerdicts(uint32_t capacity) {
  auto a = set::NewSketch(capacity);
  if (!a.ok()) return a.error();
  auto b = set::NewSketch(capacity);
  if (!b.ok()) return b.error();
  return ExplainVerdicts{std::move(a).value(), std::move(b).value()};
}

// Digesting a text is the costly step, so the verdict is remembered per query id and later samples
// with that id skip it. Id 0 is refused without being recorded. The first text seen for an id
// therefore decides for the later ones, as long as the set still holds it.
bool canExplain(ExplainVerdicts& v, std::string_view text, uint64_t query_id) {
  if (query_id == 0) return false;
  if (v.explainable.Lookup(query_id) == set::SeenCertainty::kSeen) {
    v.explainable.Update(query_id);
    return true;
  }
  if (v.unexplainable.Lookup(query_id) == set::SeenCertainty::kSeen) {
    v.unexplainable.Update(query_id);
    return false;
  }
  std::string copy(text);  // the digest works in place
  digest::DigestResult d = pgsql::TweakedDigest(copy, digest::kNoLimits, 0);
  bool ok = false;
  // A truncated digest could hide a second statement or a parameter past the cut, so it counts as
  // unexplainable.
  if (!d.truncated && (d.verb == "select" || d.verb == "insert" || d.verb == "update" ||
                       d.verb == "delete" || d.verb == "with")) {
    ok = d.digest.find("$?") == std::string_view::npos &&
         d.digest.find(';') == std::string_view::npos;
  }
  (ok ? v.explainable : v.unexplainable).Update(query_id);
  return ok;
}

void explainSamples(const rt::Chan<CredentialMap>& creds, const metricagent::QuerySampleChan& queue,
                    const metricagent::QuerySampleChan& out,
                    const rt::Chan<api_client::Event>& events,
                    const rt::Chan<telemetry::Sample>& metrics, const rt::Chan<int>& done,
                    const ExplainSettings& settings) {
  // As the first local it is destroyed last, after the Explainer has closed its connection. It
  // runs on each return path, so the wait on `done` in handleSamples always ends.
  struct CloseDone {
    rt::Chan<int> done;
    ~CloseDone() {
      if (!done.IsNil()) done.Close();
    }
  } close_done{done};

  // Until the credentials come, queued samples go on without plans, and a
  // closed queue ends the task (shutdown before the connection stood).
  std::optional<CredentialMap> first;
  bool creds_closed = false;
  while (!first && !creds_closed) {
    bool queue_closed = false;
    rt::Select()
        .Recv(creds,
              [&](std::optional<CredentialMap> m) {
                if (m) {
                  first = std::move(m);
                } else {
                  creds_closed = true;
                }
              })
        .Recv(queue,
              [&](std::optional<metricagent::QuerySampleRef> s) {
                if (!s) {
                  queue_closed = true;
                } else {
                  out.Send(std::move(*s));
                }
              })
        .Wait();
    if (queue_closed) return;
  }
  if (creds_closed) {
    // The role may not EXPLAIN: whatever is queued still reaches the sender.
    while (auto s = queue.Recv()) out.Send(std::move(*s));
    return;
  }

  Explainer explainer(std::move(*first), settings, events, metrics);
  // The sample is sent on whatever Handle did with it; the loop ends when the queue is closed and
  // empty.
  while (auto s = queue.Recv()) {
    explainer.Handle(s->get());
    out.Send(std::move(*s));
  }
}

void handleSamples(const rt::Chan<CredentialMap>& creds, const metricagent::QuerySampleChan& in,
                   const metricagent::QuerySampleChan& out,
                   const rt::Chan<telemetry::Sample>& metrics,
                   const rt::Chan<api_client::Event>& events, const ExplainSettings& settings) {
  auto verdicts = NewExplainVerdicts(settings.max_sample_slots);
  if (!verdicts.ok()) rt::RaisePanic(verdicts.error().message());  // refused at start-up
  metricagent::QuerySampleChan queue(kQueueCapacity);
  rt::Chan<int> done(0);
  // The task gets its own copy, held by the lambda for the whole run, because the Explainer refers
  // to it instead of copying.
  auto task_settings = std::make_shared<ExplainSettings>(settings);
  rt::Go("explainSamples", [creds, queue, out, events, metrics, done, task_settings] {
    explainSamples(creds, queue, out, events, metrics, done, *task_settings);
  });
  // The queue must close before the wait: the task ends on a closed queue, so the other order
  // would block forever. Nothing is sent on `done`; Recv returns when the task closes it.
  struct Finish {
    metricagent::QuerySampleChan queue;
    rt::Chan<int> done;
    ~Finish() {
      queue.Close();
      done.Recv();
    }
  } finish{queue, done};

  while (auto got = in.Recv()) {
    metricagent::QuerySampleRef s = std::move(*got);
    if (!s) continue;
    std::string& db = s->Database;
    // Strips backticks at both ends. For "`pshop`" b is 1 and the last other character is at 5, so
    // substr(1, 5) gives "pshop". A name made of backticks alone becomes empty, which the
    // Explainer treats as unknown.
    const size_t b = db.find_first_not_of('`');
    if (b == std::string::npos) {
      db.clear();
    } else {
      db = db.substr(b, db.find_last_not_of('`') - b + 1);
    }
    // A backtick still inside, a semicolon or a space means this is no plain name, so the sample
    // goes on without a plan.
    if (db.find_first_of("`; ") != std::string::npos) {
      out.Send(std::move(s));
      continue;
    }
    if (s->CanExplain() && canExplain(*verdicts, *s->Text, s->Query)) {
      // s is passed without a move so that it is still there to forward when the queue is full.
      // Once queued it belongs to the EXPLAIN task and must not be sent here as well.
      if (!queue.TrySend(s)) out.Send(std::move(s));
      continue;
    }
    out.Send(std::move(s));
  }
}

}  // namespace qx::main
