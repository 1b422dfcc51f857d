/*
 * Binds the entry's options to one process-wide set of values and drives the start-up parse that
 * fills them. The option set and the values are each created on first use and shared through their
 * accessors. Registration only hands over names, defaults, help texts and the addresses of the
 * fields; the values given by the user arrive when the framework's registrar parses. Code that
 * reads an option therefore has to run after configInit, whose steps depend on their order.
 */
#include "qx_pgsql_metrics/options.h"

#include "aws/ssm.h"
#include "metricagent/options.h"
#include "metricagent/settings.h"
#include "qx_pgsql_metrics/entry.h"
#include "qx_pgsql_metrics/setup.h"
#include "rt/fmt.h"

namespace qx::main {

// Created at the first call and never deleted, so the field addresses given to the option set stay
// valid until the process ends, even while static objects are being destroyed.
EntryOptions& GlobalOptions() {
  static EntryOptions* const options = new EntryOptions();
  return *options;
}

config::Config& ProcessConfig() {
  static config::Config* const cfg = new config::Config();
  return *cfg;
}

void SetIdentity(config::Config& cfg) {
  cfg.Name = kProgramName;
  cfg.Version = config::Version{std::string(kVersion)};
  cfg.Synopsis = kSynopsis;
  cfg.ConfigFile = kConfigFiles;
  cfg.EnvPrefix = kEnvPrefix;
}

// The option set is given pointers into *o, so *o must live as long as the set may write to it.
// Defaults passed here repeat the initializers of EntryOptions, for example 5 for
// errors-size-abort; change both together. Options registered with Var pass no default, because
// their value object brings its own.
void RegisterOptions(config::Config& cfg, EntryOptions* o) {
  // Hiding goes by name and comes before the registrations, so each name must match the one
  // registered below letter for letter.
  cfg.Hide({"disable-pileup-detector", "pg-vacuum-events", "pg-role", "pgbouncer-force-metrics"});
  cfg.Int64Var(&o->get_pg_stat_database, "get-pg-stat-database", 1,
               "How frequently to poll pg_stat_database");
  cfg.Int64Var(&o->get_pg_stat_bgwriter, "get-pg-stat-bgwriter", 1,
               "How frequently to poll pg_stat_bgwriter");
  cfg.Int64Var(&o->get_pg_stat_activity, "get-pg-stat-activity", 1,
               "How frequently to poll pg_stat_activity");
  cfg.StringVar(&o->pg_vacuum_events, "pg-vacuum-events", "",
                "Comma-separated list of level:duration, where a vacuum lasting more than "
                "duration will trigger an event. E.g. \"info:1m,warn:30m\"");
  cfg.Int64Var(&o->show_variables, "show-variables", 1,
               "How frequently to capture SHOW ALL settings");
  // The default lies in the choice object: "auto", with "false" and "true" as the other values.
  cfg.Var(&o->enable_explains, "enable-explains", "Enable EXPLAINs of sample queries");
  cfg.BoolVar(&o->enable_stat_stmts, "enable-stat-stmts", false,
              "Enables reading metrics from pg_stat_statements");
  cfg.Var(&o->enable_cloudwatch, "enable-cloudwatch",
          "Enable AWS CloudWatch metrics for RDS hosts");
  cfg.BoolVar(&o->enable_startup_check, "enable-startup-check", true,
              "Check for existence of pg_stat_statements before monitoring queries. Ignored if "
              "enable-stat-stmts is false.");
  cfg.DurationVar(&o->stat_stmts_sleep_time, "stat-stmts-sleep-time", std::chrono::minutes(5),
                  "The time to sleep if the statements queries take too long");
  // The help text is put together from the constants of the optimization type, so it follows them
  // when a value is renamed.
  cfg.Var(
      &o->optimization, "optimization",
      rt::Sprintf("Optimize for '%s', '%s' or '%s' (the later imposes extra load on "
                  "PostgreSQL)",
                  statements::kOptimizeCpu, statements::kOptimizeMem, statements::kOptimizeBoth));
  cfg.Var(&o->enable_table_sizes, "enable-table-sizes",
          "Enables reading metrics on schema and table sizes from pg_stat_user_tables");
  cfg.Var(&o->enable_index_sizes, "enable-index-sizes",
          "Enables reading metrics on index sizes from pg_stat_user_indexes");
  cfg.DurationVar(&o->get_table_interval, "get-table-interval", std::chrono::seconds(10),
                  "Interval for retrieving table size data. Up to second-level precision");
  cfg.Int64Var(&o->errors_size_abort, "errors-size-abort", 5,
               "Number of errors before aborting polls for size metrics");
  cfg.DurationVar(&o->time_size_abort, "time-size-abort", std::chrono::seconds(1),
                  "Max execution time for an individual query before aborting polling for size "
                  "metrics");
  cfg.BoolVar(&o->disable_pileup_detector, "disable-pileup-detector", true,
              "Disable pile-up fault detector");
  // Unlike the other enable options with a choice of values, this one starts at "true" and has no
  // "auto".
  cfg.Var(&o->enable_plist_lock_detector, "enable-plist-lock-detector",
          "Enable processlist metrics about queries belonging to a transaction that is blocking "
          "others");
  cfg.StringVar(&o->pg_role, "pg-role", "",
                "Role that should be assumed by agent instead of checking pg_roles");
  cfg.Int64Var(&o->truncate_digests_length, "truncate-digests-length", 0,
               "Additionally truncate digests after processing so they are no longer than the "
               "specified limit. Defaults to unlimited.");
  cfg.BoolVar(&o->pgbouncer_force_metrics, "pgbouncer-force-metrics", false,
              "Fetch metrics of a node behind a PgBouncer");
  // The default is "disabled", which the help text does not list.
  cfg.Var(&o->slow_log_source, "slow-log-source",
          "Off-host mode, using Slow Log. Options are 'local' and 'aws'. 'local' will look up "
          "the local slow log file path, 'aws' will attempt to use the RDS log file path");
  cfg.DurationVar(&o->long_running_event_threshold, "long-running-event-threshold", rt::Duration(0),
                  "The threshold time for triggering events on long running queries. Defaults "
                  "to 0 which means disabled");
  cfg.BoolVar(&o->enable_cloud_tags, "enable-cloud-tags", false,
              "Enable fetching tags from AWS automatically");
  cfg.DurationVar(&o->cloud_tags_interval, "cloud-tags-interval", std::chrono::minutes(30),
                  "Synchronization time interval before triggering another tag fetching");
  cfg.StringVar(&o->tags_sync_mode, "tags-sync-mode", "merge",
                "Tags synchronization mode: 'merge' to apply tags additively, or 'mirror' to "
                "force the exact provided set");
}

// Nothing is returned, so a caller that gets control back can rely on parsed options.
void configInit() {
  config::Config& cfg = ProcessConfig();
  SetIdentity(cfg);
  // Only the function is handed over; no client is made at this point. It is in place before the
  // option set starts its work.
  cfg.NewParameterStoreClient = aws::NewParameterStoreClient;
  cfg.Init();
  // Must come before the framework's registrar below, which parses: an option registered later
  // would be unknown to it.
  RegisterOptions(cfg, &GlobalOptions());
  // The credentials file name may carry the host type as "%t".
  metricagent::ProcessSettings().host_type = kHostType;
  // The build description; empty in an ordinary build.
  metricagent::ConfigInit(cfg, "");
  // Last, because until the parse is done the values are only defaults.
  ApplyEntrySettings(GlobalOptions());
}

}  // namespace qx::main
