/*
 * Samples the statements running at each tick and sends the ones that the filters choose. A row
 * becomes an event, passes the filter chain, gets its query id from the digest of its text and
 * leaves as a sample with a whole, cut or withheld text. The digest is worked out on first use and
 * kept in the event, so filters that ask for tags and the later id share one computation. Bad rows
 * are skipped and the rest of the read goes on.
 */
#include "qx_pgsql_metrics/statements/sampling.h"

#include <cmath>
#include <string>

#include "core/digest/pgsql/pgsql.h"
#include "core/ident/ident.h"
#include "log/log.h"
#include "metricagent/prefix.h"
#include "qx_pgsql_metrics/statements/sources.h"

namespace qx::statements {

// Const callers fill the cached fields here with no lock, so an event must stay with one task at a
// time.
void samplingEvent::ComputeID() const {
  if (computed_) return;
  computed_ = true;
  std::string copy = text;  // the digest works in place; filters and sample keep the text
  digest::DigestResult d = pgsql::Digest(copy);
  tags_ = std::move(d.tags);
  qxId_ = ident::IDFromBytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(d.digest.data()), d.digest.size()));
}

uint64_t samplingEvent::QueryID() const {
  ComputeID();
  return qxId_;
}

std::span<const digest::Tag> samplingEvent::Tags() const {
  ComputeID();
  return tags_;
}

ts::TimePoint samplingEvent::Timestamp() const {
  // Rounds down to the whole second: 12.9 becomes 12.
  return ts::TimePoint(std::chrono::seconds(static_cast<int64_t>(std::floor(timestamp))));
}

// Has three outcomes: an error for a row that can't be scanned, an empty optional for an idle
// session, otherwise the event.
rt::Result<std::optional<samplingEvent>> readSample(dbcontrol::Rows& rows, size_t columns) {
  samplingEvent e;
  std::optional<std::string> user, address;
  std::optional<int64_t> port;
  int64_t pid = 0;
  double latency = 0;
  std::string state;
  rt::Error err;
  // The number of columns tells which layout the statement has: 6, 7 with the application name, or
  // 10 with process and client as well.
  switch (columns) {
    case 6:
      err = rows.Scan(e.database, user, e.timestamp, latency, e.text, state);
      break;
    case 7:
      err = rows.Scan(e.database, user, e.timestamp, latency, e.text, state, e.applicationName);
      break;
    default:
      // Fewer than six columns, or eight or nine, give an event with nothing scanned; GetSamples
      // drops it later for its empty text.
      if (columns < 10) return std::optional<samplingEvent>(std::move(e));
      // More than ten columns fail here: the scan wants exactly ten.
      err = rows.Scan(e.database, user, e.timestamp, latency, e.text, state, e.applicationName, pid,
                      address, port);
      // The origin is set only when both parts are usable. A client on a Unix socket has a NULL
      // address and port -1 in PostgreSQL, so its origin stays as it was.
      if (!err && address && port && *port >= 1 && *port <= 65534) {
        e.origin = *address + ":" + std::to_string(*port);
      }
  }
  if (err) return err;
  // Tests the start of the word, so "idle in transaction" and its aborted form are left out too.
  if (state.rfind("idle", 0) == 0) return std::optional<samplingEvent>();
  e.user = user.value_or("");
  e.duration = static_cast<int64_t>(latency);
  return std::optional<samplingEvent>(std::move(e));
}

// The order of the cases matters: a placeholder withholds the text whatever its length, then our
// own limit cuts it, and only a text within the limit is checked for a cut made by the server.
SampleText DecideText(std::string_view text, uint64_t query_id, bool important, size_t normal_limit,
                      size_t important_limit, uint64_t track_size) {
  SampleText out;
  const size_t limit = important ? important_limit : normal_limit;
  const bool over = text.size() > limit;
  if (text.find("$1") != std::string_view::npos) {
    out.empty_reason = "offhost-prepared-statement";
    log::Debugf("Sample text for query %016x/%s contains a placeholder.", query_id, "query");
  } else if (over && !important) {
    out.text = std::string(text.substr(0, normal_limit));
    out.truncated = true;
    log::Debugf("Sample text for query %016x/%s is too long, truncating sample.", query_id,
                "query");
  } else if (over) {
    out.text = std::string(text.substr(0, important_limit));
    out.truncated = true;
    log::Debugf("Sample text for important query %016x/%s is too long, truncating sample.",
                query_id, "query");
  } else {
    out.text = std::string(text);
    // The server keeps at most track_size - 1 bytes: with 1024, a text of 1023 bytes or more
    // counts as cut, even if it just happened to be that long. Testing for zero first keeps the
    // unsigned subtraction from wrapping around.
    out.truncated = track_size > 0 && text.size() >= track_size - 1;
    if (out.truncated) {
      log::Debugf("Sample text for query %016x/%s was truncated by PG.", query_id, "query");
    } else {
      log::Debugf("capturing sample for %016x/%s", query_id, "query");
    }
  }
  return out;
}

void GetSamples(const rt::Chan<polytick::Time>& ticks, dbcontrol::DB& db,
                const metricagent::QuerySampleChan& samples, filter::FilterChain& chain,
                const SamplingSettings& settings, checkin::State& state) {
  auto text = settings.query ? settings.query(db) : serverQuery(db, kActivity);
  if (!text.ok()) {
    state.Error("");
    log::Warnln("GetSamples unable to build samples query:", text.error());
    return;
  }
  const std::string statement = metricagent::SQLCommentPrefix() + *text;
  while (auto tick = ticks.Recv()) {
    // A skipped tick leaves the check-in state as it was.
    if (settings.skip()) continue;
    auto rows = db.Query(statement);
    if (!rows.ok()) {
      log::Warnln("GetSamples PS query failed:", rows.error());
      state.Error("");
      continue;
    }
    const size_t columns = rows->Columns().size();
    // Asked for on every read, so a changed setting takes effect without a restart; 1024 is
    // PostgreSQL's default.
    const uint64_t track_size =
        settings.track_activity_query_size ? settings.track_activity_query_size->Get() : 1024;
    bool read_failed = false;
    while (rows->Next()) {
      auto got = readSample(*rows, columns);
      if (!got.ok()) {
        // Only the first bad row of a read is logged, since the others are likely to fail in the
        // same way.
        if (!read_failed) log::Warnln("GetSamples PS scan failed:", got.error());
        read_failed = true;
        continue;
      }
      if (!*got) continue;
      const samplingEvent& e = **got;
      filter::Result r = chain.Check(*tick, e);
      // The filters come before the id, so a dropped event is digested only if a filter asked for
      // its tags.
      if (r.Drop() || !r.Sample()) continue;
      if (e.text.empty()) continue;
      const uint64_t id = e.QueryID();
      // Zero is taken as having no id, and such an event is not sent.
      if (id == 0) continue;
      SampleText t = DecideText(e.text, id, r.Important(), settings.max_sample_length,
                                settings.max_important_sample_length, track_size);

      auto s = std::make_shared<api_client::QuerySample>();
      s->Query = id;
      s->Database = e.database;
      s->User = e.user;
      s->Origin = e.origin;
      s->ApplicationName = e.applicationName;
      s->Host = settings.host;
      s->Ts = ts::FromTime(e.Timestamp());
      // Nanoseconds to seconds, with whole seconds and remainder converted apart: 2500000000 gives
      // 2 + 0.5 = 2.5.
      s->Latency = static_cast<double>(e.duration / 1000000000) +
                   static_cast<double>(e.duration % 1000000000) / 1e9;
      s->Text = std::move(t.text);
      s->Truncated = t.truncated;
      s->TextEmptyReason = std::move(t.empty_reason);
      // Doesn't wait for room: a sample that can't be taken now is lost, so a slow receiver can't
      // hold up the read, and the check-in isn't affected.
      if (!samples.TrySend(std::move(s))) {
        log::Debugf("unable to send sample for %016x/%s", id, "query");
      }
    }
    rt::Error closed = rows->Close();
    // After a bad row the read has already been logged, so an error on closing adds no second
    // warning; either one makes the check-in fail.
    if (!read_failed && closed) log::Warnln("GetSamples fetch error:", closed);
    state.CondOk(!read_failed && !closed);
  }
}

}  // namespace qx::statements
