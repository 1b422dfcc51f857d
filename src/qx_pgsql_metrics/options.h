// The program's identity in the option set and the entry's own options
// (collector switches and intervals, modes, size polling, the detectors,
// cloud tags), and the entry's registrar, which runs the whole option
// registration and parse.
//
// The values live in one process-wide EntryOptions, filled on the start-up
// thread. The entry may clear `enable-stat-stmts` and
// `pgbouncer-force-metrics` at run time, before the tasks that read them
// start.
#ifndef QX_MAIN_OPTIONS_H_
#define QX_MAIN_OPTIONS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"
#include "qx_pgsql_metrics/statements/optimization.h"
#include "rt/duration.h"

namespace qx::main {

inline constexpr std::string_view kVersion = "1.7.919";
inline constexpr std::string_view kSynopsis =
    "Quorlax's PostgreSQL server agent.\n"
    "See --license for the terms governing your usage of this program.";
inline constexpr std::string_view kConfigFiles =
    "/etc/quorlax/qx-pgsql-metrics.conf,/etc/quorlax/global.conf";
inline constexpr std::string_view kEnvPrefix = "QX";

struct EntryOptions {
  int64_t get_pg_stat_database = 1;
  int64_t get_pg_stat_bgwriter = 1;
  int64_t get_pg_stat_activity = 1;
  std::string pg_vacuum_events;
  int64_t show_variables = 1;
  config::StringChoose enable_explains = config::NewStringChoose("auto", {"false", "true"});
  bool enable_stat_stmts = false;
  config::StringChoose enable_cloudwatch = config::NewStringChoose("auto", {"false", "true"});
  bool enable_startup_check = true;
  rt::Duration stat_stmts_sleep_time = std::chrono::minutes(5);
  statements::OptimizationType optimization;
  config::StringChoose enable_table_sizes = config::NewStringChoose("auto", {"false", "true"});
  config::StringChoose enable_index_sizes = config::NewStringChoose("auto", {"false", "true"});
  rt::Duration get_table_interval = std::chrono::seconds(10);
  int64_t errors_size_abort = 5;
  rt::Duration time_size_abort = std::chrono::seconds(1);
  bool disable_pileup_detector = true;
  config::StringChoose enable_plist_lock_detector = config::NewStringChoose("true", {"false"});
  std::string pg_role;
  int64_t truncate_digests_length = 0;
  bool pgbouncer_force_metrics = false;
  config::StringChoose slow_log_source = config::NewStringChoose("disabled", {"local", "aws"});
  rt::Duration long_running_event_threshold{0};
  bool enable_cloud_tags = false;
  rt::Duration cloud_tags_interval = std::chrono::minutes(30);
  std::string tags_sync_mode = "merge";
};

// The process-wide values and the process-wide option set.
EntryOptions& GlobalOptions();
config::Config& ProcessConfig();

// Fills the option set's identity: name, version, synopsis, the default
// configuration files and the environment prefix.
void SetIdentity(config::Config& cfg);

// Hides the entry's four hidden options and registers its 26, bound to *o.
void RegisterOptions(config::Config& cfg, EntryOptions* o);

// The entry's registrar: identity, the option set's own options, the
// entry's options, then the framework's registrar, which has everything
// parsed. Every failure ends the process; the switches end it with 0.
void configInit();

}  // namespace qx::main

#endif  // QX_MAIN_OPTIONS_H_
