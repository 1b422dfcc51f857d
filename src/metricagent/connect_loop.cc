/*
 * Connects to the monitored database, running cycles until one succeeds or a wait between fetches
 * is cancelled. A cycle takes credentials from the file or the backend, falls back on the caller's
 * defaults if it got none, swaps root credentials for a new monitoring user, then tries to
 * connect. With fetch_config a failed cycle leads to the next; without it the process ends. The
 * fetch counter and the values read from the file outlive a cycle.
 */
#include "metricagent/connect_loop.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "checkin/checkin.h"
#include "common/atomic.h"
#include "common/errlogger.h"
#include "common/exit.h"
#include "core/ts/ts.h"
#include "core/uptime/uptime.h"
#include "log/log.h"
#include "rt/fmt.h"
#include "rt/task.h"
#include "sys/oserror/oserror.h"

namespace qx::metricagent {
namespace {

constexpr std::string_view kCondition = "agent.db.connection";

// Cleared by the first connection of the process, whose check-in is sent at
// once instead of at the next minute.
common::AtomicBool first_connection(true);

std::string Get(const Creds& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// Anything but a timeout counts as cancellation.
bool DefaultWait(rt::Duration d, const rt::Chan<int>& cancel) {
  return cancel.RecvFor(d).status != rt::RecvStatus::kTimeout;
}

class Loop {
 public:
  Loop(Connector& connector, const ConnectSettings& s, const std::optional<Creds>& defaults,
       const rt::Chan<int>& cancel)
      : connector_(connector),
        s_(s),
        defaults_(defaults),
        cancel_(cancel),
        host_type_(connector.HostType()),
        tracker_("ConnectToDB: ", std::chrono::seconds(600), true) {}

  std::optional<Connected> Run();

 private:
  // Fetches credentials as one cycle needs them; false when cancelled.
  bool Fetch(Creds* fetched, rt::Error* file_err);
  bool ReadFile(Creds* fetched, rt::Error* file_err);
  // Sends one assert; its error.
  rt::Error Assert(bool passed, std::string message);
  void AssertFailed(std::string message);
  // The end of a failed cycle: the next cycle, or without fetch-config the
  // end of the process, since that mode makes a single attempt.
  void FailCycle(const Creds& c, const rt::Error& err);

  // These refer to the caller's objects, which must outlive Run.
  Connector& connector_;
  const ConnectSettings& s_;
  const std::optional<Creds>& defaults_;
  const rt::Chan<int>& cancel_;
  const std::string host_type_;
  common::ErrLogger tracker_;
  int n_ = -1;  // credential fetches so far, across cycles, minus one
  // Kept between reads, because each read merges into it.
  Creds file_creds_;
};

bool Loop::ReadFile(Creds* fetched, rt::Error* file_err) {
  rt::Error err = ReadCredentialsFile(s_.credentials_file, file_creds_);
  if (err) {
    log::Warnf("error reading from json credentials file %q: %v", s_.credentials_file, err);
    *file_err = err;
    return false;
  }
  // Set after the read, so it overrides a "source" key in the file; a file claiming "environment"
  // would otherwise skip the root set-up in Run.
  file_creds_["source"] = "file";
  *fetched = file_creds_;
  return true;
}

bool Loop::Fetch(Creds* fetched, rt::Error* file_err) {
  if (!s_.fetch_config) {
    // The credentials file stands in for the backend in this mode too;
    // its one read decides the cycle.
    if (!s_.credentials_file.empty()) ReadFile(fetched, file_err);
    // True even if the read failed: file_err carries that to Run, and false is kept for
    // cancellation.
    return true;
  }
  for (;;) {
    if (n_ >= 0) {
      // The first fetch of all does not wait. The second waits delay 0, the third delay 1, and
      // from the fifth on it stays at delay 3. This is also the one place where the loop notices
      // cancellation.
      const rt::Duration d = std::chrono::seconds(kConnectRetryDelays[std::min(n_, 3)]);
      if (s_.wait ? s_.wait(d, cancel_) : DefaultWait(d, cancel_)) return false;
    }
    ++n_;
    if (!s_.credentials_file.empty()) {
      rt::Error ignored;
      if (ReadFile(fetched, &ignored)) return true;
      continue;
    }
    CredentialsBackend::Response resp;
    Creds got;
    rt::Error err = s_.backend ? s_.backend->GetCredentials(s_.host_id, host_type_, &got, &resp)
                               : rt::Error::New("no backend client");
    if (err) {
      fetched->clear();
      tracker_.Update(
          resp.received ? rt::Errorf("HTTP %d can't get credentials: %s", resp.status, err) : err);
      // The backend answered and has nothing usable: go on without.
      if (resp.received && (resp.status == 404 || resp.status == 200)) return true;
      // With no answer, or a 503 for example, fetching is retried here, so the defaults are not
      // tried.
      continue;
    }
    if (got.empty()) {
      fetched->clear();
      return true;
    }
    *fetched = got;
    (*fetched)["source"] = resp.credential_type;
    (*fetched)["source_db"] = Get(got, "db");
    return true;
  }
}

rt::Error Loop::Assert(bool passed, std::string message) {
  // Without a backend there is nowhere to report to, which counts as success.
  if (!s_.backend) return {};
  api_client::Assert a;
  a.Host = s_.host_id;
  a.CheckTs = ts::Now();
  a.Condition = std::string(kCondition);
  a.Severity = "warn";
  a.Passed = passed;
  a.Message = std::move(message);
  return s_.backend->CreateAsserts({a});
}

void Loop::AssertFailed(std::string message) {
  if (rt::Error err = Assert(false, std::move(message))) {
    log::Warnln("error sending connection assert:", err);
  }
}

// Returns only with fetch_config, so the code after a call to it in Run belongs to that mode.
void Loop::FailCycle(const Creds& c, const rt::Error& err) {
  if (s_.fetch_config) return;
  common::Fatalf(2, "cannot connect to db @ {%s} + {%s} : %v", common::LoggingDSN(c, true),
                 s_.bindings, err);
}

std::optional<Connected> Loop::Run() {
  std::shared_ptr<checkin::State> state = checkin::Start("connectToDB");
  bool connected = false;
  // Runs on each return from Run, cancellation included, and sees the final value of connected
  // through the reference. The host is copied into the task, which may outlive this struct.
  struct Finish {
    std::shared_ptr<checkin::State>& state;
    bool& connected;
    uint64_t host;
    ~Finish() {
      state->Exit();
      if (connected && first_connection.Set(false)) {
        rt::Go("first connection check-in", [h = host] { checkin::Send(h); });
      }
    }
  } finish{state, connected, s_.host_id};

  for (;;) {
    // True from the second cycle on, and only with fetch_config, since the other mode leaves n_ at
    // -1.
    if (n_ >= 0) {
      state->Unfinished("");
      if (s_.db_feature) {
        s_.db_feature->SetStateExtra(features::ServiceState::kSetupRequired,
                                     features::ServiceStateSeverity::kError,
                                     "Can't connect to DB; check credentials");
      }
    }
    Creds fetched;
    rt::Error file_err;
    if (!Fetch(&fetched, &file_err)) return std::nullopt;
    Creds c = fetched;
    // Only c takes the defaults; fetched stays empty so that the asserts below can tell "none
    // found" from "did not work".
    if (c.empty() && defaults_) c = *defaults_;
    if (file_err) {
      FailCycle(c, file_err);
      continue;
    }

    // Credentials from the environment are used as they are, even if marked root.
    if (Get(c, "source") != "environment" && Get(c, "root") == "true") {
      auto created = connector_.SetupUser(c, s_.bindings);
      if (!created.ok()) {
        log::Warnln(created.error());
        AssertFailed(
            rt::Sprintf("Could not setup monitoring-user using provided root credentials: %s",
                        created.error()));
        FailCycle(c, created.error());
        continue;
      }
      CredentialsBackend::Response resp;
      rt::Error err = s_.backend
                          ? s_.backend->SetCredentials(s_.host_id, host_type_, *created, &resp)
                          : rt::Error::New("no backend client");
      // The new user must be stored before it is used. Any status but 200 fails the cycle, even
      // one that came without an error, such as 201.
      if (err || resp.status != 200) {
        if (!err) err = rt::Errorf("unexpected status %d", resp.status);
        log::Warnf("error setting monitoring user credentials in the API (http status %d): %s",
                   resp.status, err);
        FailCycle(c, err);
        continue;
      }
      // fetched keeps the provided source, which the assert text below names.
      c = *created;
    }

    Connector::Attempt a = connector_.TryConnecting(c, s_.bindings);
    if (a.db) {
      state->Ok();
      connected = true;
      if (s_.db_feature) s_.db_feature->SetState(features::ServiceState::kOk);
      (void)Assert(true, "Connected to the database successfully.");
      return Connected{std::move(a.db), std::move(a.creds)};
    }
    FailCycle(c, a.err);
    const int32_t up = s_.uptime ? s_.uptime() : uptime::GetUptimeSeconds();
    // Shortly after start the backend may still be gathering credentials
    // from the environment; failures then are not worth an assert.
    if (up <= 300 && (fetched.empty() || Get(fetched, "source") == "environment")) continue;
    if (fetched.empty()) {
      AssertFailed("Did not find any credentials for connecting to the database.");
    } else {
      AssertFailed(rt::Sprintf("Could not connect to database using provided %s credentials: %s",
                               Get(fetched, "source"), a.err));
    }
  }
}

}  // namespace

// Merges the file's values over kept: with user a and pass b kept, a file holding only pass c
// gives user a and pass c. A key removed from the file therefore stays in force until the process
// ends.
rt::Error ReadCredentialsFile(const std::string& path, Creds& kept) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return oserror::PathError("open", path, errno);
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return oserror::PathError("read", path, errno);
  // The false turns exceptions off, so bad input comes back as a discarded value.
  nlohmann::json j = nlohmann::json::parse(buf.str(), nullptr, false);
  if (j.is_discarded()) return rt::Error::New("invalid JSON");
  if (!j.is_object()) return rt::Error::New("not a JSON object");
  // All values are checked before the first is copied, so a rejected file leaves kept unchanged.
  for (const auto& [key, value] : j.items()) {
    if (!value.is_string()) return rt::Errorf("value of %q is not a text", key);
  }
  for (const auto& [key, value] : j.items()) kept[key] = value.get<std::string>();
  // This tests the merged result, not the file: an empty object fails on the first read but passes
  // once an earlier read has filled kept.
  if (kept.empty()) return rt::Error::New("empty");
  return {};
}

// Gives nullopt only on cancellation.
std::optional<Connected> ConnectToDB(Connector& connector, const ConnectSettings& settings,
                                     const std::optional<Creds>& defaults,
                                     const rt::Chan<int>& cancel) {
  return Loop(connector, settings, defaults, cancel).Run();
}

}  // namespace qx::metricagent
