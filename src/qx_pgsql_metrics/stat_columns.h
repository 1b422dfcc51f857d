// Column discovery of the server-wide statistics views (pg_stat_database,
// pg_stat_bgwriter), shared by their collectors.
//
// The collector names the columns it knows; the probe reads one row of the
// view and keeps those that this server has, in the server's order, so the
// tick statement selects only what exists (older servers lack some). Every
// column is read as a 64-bit float.
#ifndef QX_MAIN_STAT_COLUMNS_H_
#define QX_MAIN_STAT_COLUMNS_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api_client/records.h"
#include "common/errlogger.h"
#include "core/telemetry/sample.h"
#include "core/ts/ts.h"
#include "dbcontrol/dbcontrol.h"
#include "rt/chan.h"

namespace qx::main {

struct StatColumn {
  std::string_view name;
  char type = telemetry::kCounter;
  double scale = 1;              // applied to the value read
  std::string_view suffix = "";  // appended to the metric name
};

struct StatView {
  std::string_view view;    // "pg_stat_database"
  std::string_view action;  // name of the probe's timed action
  bool sum = false;         // select SUM(column) over all rows
  std::span<const StatColumn> known;
};

struct StatQuery {
  std::vector<const StatColumn*> present;  // in the order of the statement
  std::string statement;                   // with the SQL comment prefix
  std::string items;                       // the select list

  // Reads one row of the statement into one value per present column.
  rt::Error Read(dbcontrol::DB& db, std::vector<double>* values) const;
  rt::Error ReadInTx(dbcontrol::DB& db, std::vector<double>* values) const;
  // "pgsql.status." + name (+ suffix) for every present column.
  void AddPoints(const std::vector<double>& values, telemetry::Sample* s) const;
};

// The probe; logs why and returns nothing when the view cannot be used.
std::optional<StatQuery> DiscoverStatColumns(dbcontrol::DB& db, const StatView& v);

// One tick of a statistics collector: reads the view under the timed action
// `view.action` (in a transaction of its own when `in_tx`) and builds the
// sample of `host` at `t` into *s, keeping the values read in *values. On a
// failed read or an empty sample it records "Error" on the check-in `task`,
// reports the query error as an event and through `errs`, and returns false.
bool CollectStatTick(const StatQuery& q, const StatView& view, dbcontrol::DB& db, bool in_tx,
                     std::string_view task, uint64_t host, ts::Ts t,
                     const rt::Chan<api_client::Event>& events, common::ErrLogger& errs,
                     std::vector<double>* values, telemetry::Sample* s);

// The "[%s:%f] " pieces of a sample's points, for debug lines.
std::string DebugPoints(const telemetry::Sample& s);

}  // namespace qx::main

#endif  // QX_MAIN_STAT_COLUMNS_H_
