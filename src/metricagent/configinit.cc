// The framework's start-up from its options: everything between "options
// parsed" and the task wiring.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "action/action.h"
#include "api_client/client.h"
#include "checkin/checkin.h"
#include "common/exit.h"
#include "dbagent/options.h"
#include "log/log.h"
#include "metricagent/options.h"
#include "metricagent/prefix.h"
#include "metricagent/robust.h"
#include "metricagent/sampling.h"
#include "metricagent/settings.h"
#include "options/supervisor.h"
#include "prof/api_sender.h"
#include "prof/prof.h"
#include "rt/fmt.h"
#include "rt/panic.h"
#include "rt/task.h"
#include "signals/signals.h"
#include "sys/locking/locking.h"
#include "xnet/netsetup.h"

namespace qx::metricagent {
namespace {

// The backend's stored configuration fills only the options that no local
// source set. dyn-sample-text is the supervisor's to switch, never the
// stored configuration's.
void MergeStoredConfig(config::Config& cfg, uint64_t host_id) {
  auto stored = ProcessSettings().api->Agents.GetConfig(host_id, cfg.Name);
  if (stored.error) common::Fatalln(7, "failed to get config from the API:", stored.error);
  stored.value.erase("dyn-sample-text");
  cfg.SetMultipleWithSource("api", stored.value);
}

std::string LogFilePath(const std::string& dir, std::string_view name, uint64_t host_id) {
  std::filesystem::path file = rt::Sprintf("%s_%d.log", name, host_id);
  if (dir.empty()) return file.string();
  return (std::filesystem::path(dir) / file).lexically_normal().string();
}

void SetUpLogging(std::string_view name, const Options& o, uint64_t host_id) {
  // Switching the sink must not change what is logged.
  int level = log::SourceEnabled() ? static_cast<int>(log::LogLevel::kSource) : log::Level();
  if (o.log_type == "file") {
    logfile::Options lo;
    lo.MaxSize = o.log_max_size * 1000000;
    lo.MaxBackups = static_cast<int>(o.log_max_backups);
    lo.CaptureStderr = true;
    lo.CaptureStdout = true;
    if (rt::Error err = log::UseLogfile(LogFilePath(o.log_dir, name, host_id), lo)) {
      log::Fatal(err);
    }
  } else if (o.log_type == "syslog") {
    if (rt::Error err = log::UseSyslog(rt::Sprintf("%s_%d", name, host_id))) log::Fatal(err);
  } else if (o.log_type != "stderr") {
    log::Fatal("illegal value for --log-type:", o.log_type);
  }
  log::SetLevel(level);
}

// Another agent for this host holds the lock, or the lock cannot be made
// at all: either way this one must not run.
void TakeLock(std::string_view name, const Options& o, uint64_t host_id) {
  if (options::IsSupervisorChild()) return;
  if (rt::Error err = locking::LockProcess(o.lock_dir, rt::Sprintf("%s_%d", name, host_id))) {
    std::string line = "another instance appears to be running";
    if (!err.Is(locking::ErrLocked())) line += rt::Sprintf(" (cannot take the lock: %s)", err);
    std::fputs((line + "\n").c_str(), stderr);
    rt::Exit(5);
  }
}

void ReportConfig(const config::Config& cfg, uint64_t host_id) {
  api_client::ConfigData data;
  for (const auto& [option, current] : cfg.CurrentConfig()) {
    data.Elems[option] = api_client::ConfigElem{current.Value, current.Source, current.Sensitive};
  }
  api_client::Reply r = ProcessSettings().api->Agents.ReportConfig(host_id, cfg.Name, data);
  if (r.error) log::Warnf("can't report config to API: %s", r.error);
}

void StartProfiling(const config::Config& cfg, const Options& o, uint64_t host_id) {
  auto sender = std::make_shared<prof::ApiProfileSender>(ProcessSettings().api);
  rt::Go("prof.Profile", [sender, host_id, name = cfg.Name, option = o.profiling] {
    log::Println(prof::Profile(*sender, host_id, name, option));
  });
}

}  // namespace

void ConfigInit(config::Config& cfg, std::string_view build) {
  std::srand(static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch() /
                                   std::chrono::nanoseconds(1)));
  if (cfg.Name.empty()) rt::RaisePanic("Config not set");
  RegisterOptions(cfg, &GlobalOptions());
  dbagent::ConfigInit(cfg, build);
  SetUp(cfg, build);
}

void SetUp(config::Config& cfg, std::string_view build) {
  Options& o = GlobalOptions();
  dbagent::Options& d = dbagent::GlobalOptions();
  Settings& s = ProcessSettings();
  const uint64_t host_id = d.host_id;
  const std::string version = cfg.Version.String();

  if (o.api_token.empty()) common::Fatalln(3, "api-token flag required.");
  // The token becomes a header value on every request: a control byte in
  // it would let it end that field and add others of its own.
  if (std::any_of(o.api_token.begin(), o.api_token.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    common::Fatalln(3, "api-token contains control characters");
  }

  api_client::SetBaseURL(o.api_uri);
  s.api = api_client::Client::NewClient(o.api_token);
  s.backend = std::make_shared<BackendAdapter>(s.api);
  if (rt::Error err = xnet::NetSetup(o.proxy_uri, o.override_os_certs, o.skip_certs)) {
    common::Fatalln(4, "bad proxy:", err);
  }
  if (o.fetch_config) MergeStoredConfig(cfg, host_id);
  // The digest queue and the statement collector are sized by it: 0 cannot
  // hold a query id, and a negative value would wrap to billions of slots.
  if (o.max_query_slots < 1) {
    common::Fatalln(1,
                    rt::Sprintf("max-query-slots must be at least 1 (got %d)", o.max_query_slots));
  }
  dbagent::CheckTextLimits(&d);
  s.api->SetReadOnly(d.dry_run);

  action::TimerOptions timer_defaults;
  timer_defaults.Stale = std::chrono::seconds(60);
  action::Configure(s.backend, host_id, timer_defaults);

  SetUpLogging(cfg.Name, o, host_id);
  s.api->SetLogger(api_client::ProcessLogger());
  TakeLock(cfg.Name, o, host_id);
  // From here on this agent runs: what libraries, the runtime or a
  // sanitizer write to standard error or output belongs in its log.
  log::CaptureStandardStreams();

  log::Printf("%s version %s on host %d starting (binding %s), sending to %v and %s", cfg.Name,
              version, host_id, o.binding, o.aggr_uri.items, config::MaskURLPassword(o.api_uri));
  if (o.dyn_sample_text) {
    // Switching sample texts on at run time needs real-time signals, which
    // this platform does not offer.
    o.dyn_sample_text = false;
    log::Println("RT signals unsupported; ignoring dyn-sample-text");
  }

  rt::Go("signals.HandleStandardSignals",
         [backend = s.backend, host_id, name = cfg.Name, version, hook = s.exit_hook] {
           signals::HandleStandardSignals(backend, host_id, name, version, hook);
         });
  if (o.fetch_config) ReportConfig(cfg, host_id);
  if (!o.profiling.empty()) StartProfiling(cfg, o, host_id);

  checkin::Setup(cfg.Name, version, build, s.backend);
  checkin::Send(host_id);
  checkin::SendStartupEvent(*s.backend, host_id, cfg.Name, version);

  SetSQLCommentPrefix(o.tag_delimiters->name_value());
  s.runner = MakeRunOptions(o.robust_rate, o.robust_timeout);

  ApplySamplingSettings(o, d);
}

}  // namespace qx::metricagent
