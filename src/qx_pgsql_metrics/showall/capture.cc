/*
 * Runs the loop that watches the server's settings. For each chosen tick getShowAll calls Capture
 * to read them and Compare to merge them into its own `known` set, raising an event per
 * difference. Only when something changed does the whole set go to the variables channel, then to
 * the settings store, then through KeepProcessValues into the process-wide values. The parsers for
 * sizes and durations serve that last step.
 */
#include "qx_pgsql_metrics/showall/capture.h"

#include <array>
#include <charconv>

#include "action/action.h"
#include "checkin/checkin.h"
#include "core/uuid/uuid.h"
#include "dbagent/options.h"
#include "eventreporter/eventreporter.h"
#include "log/log.h"
#include "qx_pgsql_metrics/process_values.h"
#include "qx_pgsql_metrics/query_err.h"
#include "qx_pgsql_metrics/showall/conninfo.h"
#include "qx_pgsql_metrics/showall/showall.h"
#include "rt/duration.h"
#include "rt/fmt.h"

namespace qx::main {

namespace {

constexpr std::string_view kTask = "getShowAll";
// These names are dropped before the comparison, so their changes raise no events and they are
// neither sent nor stored.
constexpr std::array<std::string_view, 3> kSkipped = {"timestamp", "gp_command_count",
                                                      "gp_session_id"};
// Below this the server's limit cannot be what it says; the default stays.
constexpr uint64_t kMinQueryTextSize = 256;

bool Skipped(std::string_view name) {
  for (std::string_view s : kSkipped) {
    if (s == name) return true;
  }
  return false;
}

// One capture; nothing when the statement failed or no setting was valid.
std::optional<sendstuff::Vars> Capture(dbcontrol::DB& db,
                                       const rt::Chan<api_client::Event>& events) {
  auto timer = action::Start("Show variables", std::chrono::seconds(4), rt::Duration(0));
  // SHOW ALL takes no comment in front of it.
  auto rows = db.Query("SHOW ALL");
  timer->Done();
  if (!rows.ok()) {
    log::Println("error execing SHOW ALL", rows.error());
    handleQueryErr(rows.error(), events);
    return std::nullopt;
  }
  // This entry is always present, so the map is never empty; whether the capture was any good is
  // decided by `valid` instead.
  sendstuff::Vars vars{{"masters_visible", ""}};
  int valid = 0, null_name = 0, null_value = 0, skipped = 0;
  while (rows->Next()) {
    std::optional<std::string> name, setting, description;
    if (rt::Error err = rows->Scan(name, setting, description)) {
      log::Println("error scanning SHOW ALL row:", err);
      // A row that cannot be read costs only that row; the capture goes on.
      continue;
    }
    if (!name || name->empty()) {
      ++null_name;
      continue;
    }
    if (Skipped(*name)) {
      ++skipped;
      continue;
    }
    // A null setting is kept as the empty text but does not count as valid, so a capture of nulls
    // alone is treated as failed.
    if (!setting) {
      ++null_value;
      vars[*name] = "";
    } else {
      ++valid;
      // Masking comes before anything compares, logs or sends the value. A change of the password
      // alone therefore compares equal and raises nothing.
      vars[*name] = showall::IsConninfoSetting(*name) ? showall::MaskConninfo(*setting) : *setting;
    }
  }
  (void)rows->Close();
  log::Debugf("cntValid:%d cntNullName:%d cntNullValue:%d cntBlacklisted:%d", valid, null_name,
              null_value, skipped);
  if (valid == 0) return std::nullopt;
  return vars;
}

api_client::Event ChangeEvent(ts::Ts t, const std::string& name, const std::string& before,
                              const std::string& after) {
  api_client::Event e;
  // The event carries the time of the tick, not the time at which the difference was found.
  e.Start = t;
  e.UUID = uuid::Rand();
  e.Host = dbagent::GlobalOptions().host_id;
  e.Type = kConfigChangeEventType;
  e.Level = "info";
  e.Metric = name;
  e.Message = rt::Sprintf("%s: '%s' -> '%s'", name, before, after);
  return e;
}

// Merges `now` into `known`, raising an event per changed setting; true
// when anything changed. The first capture changes everything silently.
bool Compare(ts::Ts t, const sendstuff::Vars& now, sendstuff::Vars* known,
             const rt::Chan<api_client::Event>& events) {
  if (known->empty()) {
    *known = now;
    return true;
  }
  bool changed = false;
  // Only names in the new capture are visited, so a setting that is missing from it keeps its last
  // value in `known`.
  for (const auto& [name, value] : now) {
    std::string& before = (*known)[name];  // a new setting was the empty text
    if (before == value) continue;
    // The event is offered once: if it cannot be sent, the new value is still merged below and the
    // next capture sees no difference.
    if (!eventreporter::SendEvent(events, ChangeEvent(t, name, before, value))) {
      log::Println("unable to send event to events channel");
    }
    log::Printf("variable %s '%s' -> '%s'", name, before, value);
    before = value;
    changed = true;
  }
  return changed;
}

void KeepProcessValues(const sendstuff::Vars& vars) {
  if (auto it = vars.find("track_activity_query_size"); it != vars.end()) {
    // A size that does not parse or is under 256 leaves the earlier value in place.
    if (auto size = ParseSizeSetting(it->second); size && *size >= kMinQueryTextSize) {
      TrackActivityQuerySize().Set(*size);
    }
  }
  if (auto it = vars.find("log_min_duration_statement"); it != vars.end()) {
    // -1 (off) and 0 (everything) leave the threshold as it was.
    if (it->second != "-1" && it->second != "0") {
      auto ms = ParseMillisSetting(it->second);
      if (!ms.ok()) {
        log::Println("error parsing value of log_min_duration_statement", ms.error());
      } else {
        LogMinDurationStatement().Set(*ms);
      }
    }
  }
}

}  // namespace

std::optional<uint64_t> ParseSizeSetting(std::string_view text) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // A sign, a leading blank or a missing number fails here, as does a number too large for 64
  // bits.
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  // Whatever follows the digits must match a unit exactly, case included: "2MB" gives 2 and "MB",
  // so 2 * 1048576 = 2097152, while "12x" gives nothing.
  std::string_view unit(end, text.data() + text.size() - end);
  // The server prints memory settings in its own units, 1024 apart.
  struct Unit {
    std::string_view name;
    uint64_t bytes;
  };
  constexpr Unit kUnits[] = {
      {"", 1},           {"B", 1}, {"kB", 1ull << 10}, {"MB", 1ull << 20}, {"GB", 1ull << 30},
      {"TB", 1ull << 40}};
  for (const Unit& u : kUnits) {
    if (unit == u.name) {
      // Dividing first finds an overflow before the multiplication could wrap around.
      if (n > UINT64_MAX / u.bytes) return std::nullopt;
      return n * u.bytes;
    }
  }
  return std::nullopt;
}

rt::Result<uint64_t> ParseMillisSetting(std::string_view text) {
  std::string s(text);
  // The duration parser wants "m" for minutes: "1min" becomes "1m" and then 60000 ms.
  if (auto pos = s.find("min"); pos != std::string::npos) s.replace(pos, 3, "m");
  auto d = rt::ParseDuration(s);
  if (!d.ok()) return d.error();
  if (d->count() < 0) return rt::Errorf("negative duration %q", text);
  // The cast cuts off fractions, so a duration below one millisecond becomes 0.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(*d).count());
}

void getShowAll(const rt::Chan<sendstuff::Vars>& vars, const rt::Chan<api_client::Event>& events,
                const rt::Chan<polytick::Time>& ticks, dbcontrol::DB& db, int64_t period,
                const rt::Chan<bool>& detect_var_changes) {
  if (period <= 0) {
    log::Println("SHOW ALL is disabled");
    // Without this, readers of the settings store would wait for a first capture that is not
    // coming.
    showall::CaptureOff();
    return;
  }
  sendstuff::Vars known;
  bool answered = false;
  while (auto tick = ticks.Recv()) {
    const ts::Ts t = ts::FromTime(*tick);
    // RandomlyWithin picks one second of the window that holds `t`, and only the tick at that
    // second captures. High alert skips this test.
    if (!FaultHighAlert().Get() && t != t.RandomlyWithin(static_cast<uint32_t>(period))) {
      log::Debugln("skipping SHOW ALL this iteration");
      continue;
    }
    log::Debugln("SHOW ALL tick", t);
    auto now = Capture(db, events);
    // A failed capture leaves `known` and the go-on signal untouched, so the next good capture
    // still counts as the first.
    if (!now) {
      checkin::Update(kTask, checkin::kError, "");
      continue;
    }
    checkin::Update(kTask, checkin::kOK, "");
    if (!Compare(t, *now, &known, events)) continue;
    // The receiver owns its copy; later captures change only `known`.
    vars.Send(known);
    // The store is filled after the send, so while the variables channel is full its readers keep
    // waiting too.
    showall::SetVars(known);
    KeepProcessValues(known);
    // The first good capture always counts as changed, so it reaches this point; the flag keeps
    // later ones from waiting for a second answer.
    if (!answered && !detect_var_changes.IsNil()) {
      answered = true;
      auto go_on = detect_var_changes.Recv();
      if (!go_on || !*go_on) return;
    }
  }
}

}  // namespace qx::main
