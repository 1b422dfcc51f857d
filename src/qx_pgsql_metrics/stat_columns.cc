/*
 * Turns the columns a server's statistics view offers into a select statement, and each later read
 * of it into metric points. Discovery runs first and fixes the column list and the statement
 * together; reading and point building then match values to columns purely by position in that
 * list. A collector's tick goes through one function that times the read, reports failures and
 * fills the sample, leaving the success check-in to its caller.
 */
#include "qx_pgsql_metrics/stat_columns.h"

#include <algorithm>
#include <map>

#include "action/action.h"
#include "checkin/checkin.h"
#include "log/log.h"
#include "metricagent/prefix.h"
#include "qx_pgsql_metrics/query_err.h"
#include "rt/fmt.h"

namespace qx::main {

namespace {

constexpr auto kMaxExpected = std::chrono::seconds(4);

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char can hold.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Each destination refers to an element of *values, so the vector must not be resized or destroyed
// before the scan is done. Zeroing first keeps the previous tick's numbers from surviving a failed
// scan.
std::vector<pq::Dest> Targets(std::vector<double>* values, size_t n) {
  values->assign(n, 0);
  std::vector<pq::Dest> d;
  d.reserve(n);
  for (double& v : *values) d.emplace_back(v);
  return d;
}

}  // namespace

std::optional<StatQuery> DiscoverStatColumns(dbcontrol::DB& db, const StatView& v) {
  std::vector<std::string> columns;
  {
    auto timer = action::Start(v.action, kMaxExpected, rt::Duration(0));
    auto rows = db.Query(metricagent::SQLCommentPrefix() + "SELECT * FROM " + std::string(v.view) +
                         " LIMIT 1");
    timer->Done();
    if (!rows.ok()) {
      log::Println("Error: Can't query", v.view);
      return std::nullopt;
    }
    // Only the column names are needed, not the row, and they are kept outside this block because
    // `rows` ends with it.
    columns = rows->Columns();
    if (rt::Error err = rows->Close()) {
      log::Println("Error: Can't retrieve", v.view, "available columns");
      return std::nullopt;
    }
  }
  StatQuery q;
  for (const std::string& c : columns) {
    auto it = std::find_if(v.known.begin(), v.known.end(),
                           [&](const StatColumn& k) { return k.name == c; });
    if (it == v.known.end()) continue;
    // A column the server lists twice is read once.
    if (std::find(q.present.begin(), q.present.end(), &*it) != q.present.end()) continue;
    // These pointers lead into the array behind v.known, which must therefore outlive the
    // StatQuery.
    q.present.push_back(&*it);
    if (!q.items.empty()) q.items += ", ";
    // With `sum` set and a server listing datid, xact_commit, blks_read, of which the last two are
    // known, the list becomes "SUM(xact_commit), SUM(blks_read)". Entries of `items` and `present`
    // are added in pairs, which keeps their positions equal.
    q.items += v.sum ? "SUM(" + c + ")" : c;
  }
  if (q.present.empty()) {
    log::Println("Error:", v.view, "has no columns we use to generate metrics");
    return std::nullopt;
  }
  q.statement =
      metricagent::SQLCommentPrefix() + "SELECT " + q.items + " FROM " + std::string(v.view);
  return q;
}

rt::Error StatQuery::Read(dbcontrol::DB& db, std::vector<double>* values) const {
  auto targets = Targets(values, present.size());
  return db.QueryRow(statement).ScanInto(targets);
}

rt::Error StatQuery::ReadInTx(dbcontrol::DB& db, std::vector<double>* values) const {
  auto tx = db.Begin();
  // When the transaction can't be started, *values is left as it was, unlike after a failed scan.
  if (!tx.ok()) return tx.error();
  auto targets = Targets(values, present.size());
  rt::Error err = tx->QueryRow(statement).ScanInto(targets);
  // Only the fresh statistics of a new transaction matter; the commit's
  // outcome does not.
  (void)tx->Commit();
  return err;
}

void StatQuery::AddPoints(const std::vector<double>& values, telemetry::Sample* s) const {
  // Stops at the shorter of the two, so a short value vector yields fewer points instead of a read
  // past its end.
  for (size_t i = 0; i < present.size() && i < values.size(); ++i) {
    const StatColumn& c = *present[i];
    // A column "X_Time" with suffix "_s" and scale 0.001 that reads 2500 becomes
    // "pgsql.status.x_time_s" with 2.5; the suffix is not lowercased.
    s->Add("pgsql.status." + Lower(c.name) + std::string(c.suffix), values[i] * c.scale, c.type);
  }
}

std::string DebugPoints(const telemetry::Sample& s) {
  if (!s.Points) return "";
  // Sorted so that two lines of the same sample read alike.
  std::map<std::string, double> sorted;
  for (const auto& [name, p] : *s.Points) sorted[name] = p.Value;
  std::string out;
  for (const auto& [name, v] : sorted) out += rt::Sprintf("[%s:%f] ", name, v);
  return out;
}

bool CollectStatTick(const StatQuery& q, const StatView& view, dbcontrol::DB& db, bool in_tx,
                     std::string_view task, uint64_t host, ts::Ts t,
                     const rt::Chan<api_client::Event>& events, common::ErrLogger& errs,
                     std::vector<double>* values, telemetry::Sample* s) {
  rt::Error err;
  {
    auto timer = action::Start(view.action, std::chrono::seconds(4), rt::Duration(0));
    err = in_tx ? q.ReadInTx(db, values) : q.Read(db, values);
    timer->Done();
  }
  // Returning before *s is assigned leaves the caller's sample unchanged on a failed read; the
  // empty-sample case below has already replaced it.
  if (err) {
    checkin::Update(task, checkin::kError, "");
    handleQueryErr(err, events);
    errs.Update(err);
    return false;
  }
  *s = telemetry::NewSample();
  s->Host = host;
  s->Timestamp = t;
  q.AddPoints(*values, s);
  if (s->GetNumMetrics() == 0) {
    checkin::Update(task, checkin::kError, "");
    log::Println(std::string(task) + ": no metrics");
    return false;
  }
  // The level is tested first so that the sorted text is built only when it may be printed.
  if (log::Level() >= 6) log::Debug(std::string(task) + ":", DebugPoints(*s));
  return true;
}

}  // namespace qx::main
