/*
 * Supplies the helpers a processlist tick works with: a scan target for a selected column, the
 * emptying of the tick's sums, and the reading of two text columns. Target ties a Column to its
 * field in a Session, so rows are scanned straight into the struct. Waits and AutovacuumTable keep
 * no state and judge one value at a time.
 */
#include "qx_pgsql_metrics/processlist/session.h"

#include <algorithm>
#include <cctype>

namespace qx::main::processlist {

pq::Dest Target(Session& s, Column c) {
  switch (c) {
    case Column::kUsename:
      return s.usename;
    case Column::kDatname:
      return s.datname;
    case Column::kApplicationName:
      return s.application_name;
    case Column::kClientAddr:
      return s.client_addr;
    case Column::kXactStart:
      return s.xact_start;
    case Column::kQueryStart:
      return s.query_start;
    case Column::kStateChange:
      return s.state_change;
    case Column::kWaiting:
      return s.waiting;
    case Column::kState:
      return s.state;
    case Column::kQuery:
      return s.query;
    case Column::kPid:
      return s.pid;
    case Column::kClientPort:
      return s.client_port;
    case Column::kNow:
      return s.now;
  }
  return s.query;  // not reached
}

// A field added to TickStats has to be reset here too, or one tick's sums run on into the next.
void TickStats::Clear() {
  states.clear();
  users.clear();
  queries.clear();
  waits.clear();
  in_transaction = 0;
  rows = 0;
  max_autovacuum = max_manual_vacuum = rt::Duration(0);
  seen.clear();
  candidates.clear();
  long_running.clear();
  autovacuum_tables.clear();
}

bool Waits(const std::optional<std::string>& waiting) {
  if (!waiting) return false;
  const std::string_view w = *waiting;
  // "_" is the wait expression of a session without a wait event.
  if (w == "false" || w == "f" || w == "_") return false;
  // Compared as prefixes of "<type>_<event>": "Client_ClientRead" is no wait, while
  // "Lock_transactionid" and the boolean "t" fall through to true.
  for (std::string_view idle : {"Activity_", "Client_", "Timeout_"}) {
    if (w.starts_with(idle)) return false;
  }
  return true;
}

std::optional<std::string> AutovacuumTable(std::string_view text) {
  constexpr std::string_view kPrefix = "autovacuum: ";
  if (text.size() < kPrefix.size()) return std::nullopt;
  // The prefix is dropped by its length of 12, not compared, so the text has to begin with it.
  std::string s(text.substr(kPrefix.size()));
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view v = s;
  // In this order "vacuum analyze public.orders" loses both words and leaves "public.orders".
  if (v.starts_with("vacuum ")) v.remove_prefix(7);
  if (v.starts_with("analyze ")) v.remove_prefix(8);
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  // Drops what follows the table, as in "public.t (to prevent wraparound)".
  v = v.substr(0, v.find(' '));
  // One dot with text on both sides passes; "brin" and "a.b.c" do not.
  const size_t dot = v.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == v.size() ||
      v.find('.', dot + 1) != std::string_view::npos || std::any_of(v.begin(), v.end(), blank)) {
    return std::nullopt;
  }
  return std::string(v);
}

}  // namespace qx::main::processlist
