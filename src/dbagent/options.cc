/*
 * Registers the options, has them parsed into one process-wide Options, and checks and applies the
 * result. ConfigInit drives the start-up: register, parse, check the sketch capacities, then
 * FinishParse, which may print a text and exit before it sets the log level and demands a host id.
 * The other steps take their Options as an argument, so they also work on a private one.
 * CheckTextLimits is not part of that chain and has to be called separately.
 */
#include "dbagent/options.h"

#include <algorithm>
#include <cstdio>

#include "core/stats/sketch/lastseen/lastseen.h"
#include "log/log.h"
#include "rt/fmt.h"
#include "rt/panic.h"

namespace qx::dbagent {

// Made on first use and never deleted, so references to it stay valid even while static objects
// are destroyed at exit.
Options& GlobalOptions() {
  static Options* const options = new Options();
  return *options;
}

// The configuration is given pointers into *o, so *o must stay in place until the parse is done.
// The defaults repeat the initializers in Options, which are what an Options holds when nothing
// registers it; change both together.
void RegisterOptions(config::Config& cfg, Options* o) {
  cfg.Hide({"build-version", "license", "help-secret", "disable-tagging", "disable-db-metrics",
            "disable-user-metrics", "disable-caller-metrics", "enable-cardinality-metrics",
            "max-cardinality-slots", "dry-run"});
  cfg.BoolVar(&o->build_version, "build-version", false,
              "Print the packages and versions in this build");
  cfg.BoolVar(&o->license, "license", false, "Print the usage terms of this program");
  cfg.BoolVar(&o->help_secret, "help-secret", false, "Print all configuration options");
  cfg.Int64Var(&o->log_level, "log-level", 4,
               rt::Sprintf("Logging level (%s, %s, ... %s)", log::String(log::LogLevel::kDisabled),
                           log::String(log::LogLevel::kFatal), log::String(log::LogLevel::kDebug)));
  cfg.BoolVar(&o->disable_tagging, "disable-tagging", false,
              "Disable query comment tagging feature");
  cfg.BoolVar(&o->disable_db_metrics, "disable-db-metrics", false,
              "Disable per-DB metrics for queries");
  cfg.BoolVar(&o->disable_user_metrics, "disable-user-metrics", false,
              "Disable per-user metrics for queries");
  cfg.BoolVar(&o->disable_caller_metrics, "disable-caller-metrics", false,
              "Disable per-host metrics for queries");
  cfg.Uint64Var(&o->host_id, "host-id", 0, "Perform work related to this host ID");
  cfg.BoolVar(&o->digest_metrics, "digest-metrics", true,
              "Digest numbers in database/schema/keyspace/table/collection/column/index names");
  cfg.Int64Var(&o->max_sample_slots, "max-sample-slots", 7500,
               "Max number of families to simultaneously keep sample data for");
  cfg.BoolVar(&o->dry_run, "dry-run", false, "If enabled, writes to the API are muted");
  cfg.Float64Var(&o->max_avg_digest_rate, "max-avg-digest-rate", 10,
                 "Maximum number of digests to send on average");
  cfg.BoolVar(&o->enable_cardinality_metrics, "enable-cardinality-metrics", false, "DEPRECATED");
  cfg.Int64Var(&o->max_cardinality_slots, "max-cardinality-slots", 0, "DEPRECATED");
  cfg.Float64Var(&o->sample_interval, "sample-interval", 360,
                 "Number of seconds between mandatory sampling (per family)");
  cfg.Float64Var(&o->sample_min_family_time, "sample-min-family-time", 1,
                 "Minimum total family time in seconds to consider for sampling");
  cfg.Int64Var(&o->sample_rate_limit, "sample-rate-limit", 120, "Minimum seconds between samples");
  cfg.Int64Var(&o->max_sample_length, "max-sample-length", 4096,
               "Max length [truncation] for queries to be sampled");
  cfg.Int64Var(&o->max_important_sample_length, "max-important-sample-length", 16384,
               "Max length [truncation] for important queries to be sampled");
  cfg.StringVar(&o->query_log, "query-log", "",
                "CSV file to log queries as they are first seen. Logging is disabled if this "
                "parameter is empty.");
}

void ConfigInit(config::Config& cfg, std::string_view build) {
  Options& o = GlobalOptions();
  RegisterOptions(cfg, &o);
  if (rt::Error err = cfg.Parse()) log::Fatal(err.message());
  // Runs before FinishParse, so a capacity that is too large is fatal even when only the help or
  // the usage terms were asked for.
  if (rt::Error err = CheckSketchCapacities(o)) log::Fatal(err.message());
  FinishParse(cfg, o, build);
}

rt::Error CheckSketchCapacities(const Options& o) {
  const struct {
    std::string_view name;
    int64_t value;
  } capacities[] = {
      {"max-sample-slots", o.max_sample_slots},
      {"sample-rate-limit", o.sample_rate_limit},
  };
  // Checked in this order up to the first refusal, so with both values too large only
  // max-sample-slots is named.
  for (const auto& c : capacities) {
    if (auto sizes = lastseen::LevelSizes(c.value); !sizes.ok()) {
      return rt::Errorf("invalid value %q for flag -%s: %v", std::to_string(c.value), c.name,
                        sizes.error());
    }
  }
  return rt::Error();
}

// Each of the three printing options ends the process, so the first one set wins. The log level is
// held to -1..8 before the cast to int: 4294967300 would otherwise wrap to 4 and look like a valid
// level.
void FinishParse(const config::Config& cfg, const Options& o, std::string_view build) {
  if (o.help_secret) {
    cfg.Usage(/*show_hidden=*/true);
    rt::Exit(0);
  }
  if (o.license) {
    std::string text(LicenseText());
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    rt::Exit(0);
  }
  if (o.build_version) {
    std::string text(build);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    rt::Exit(0);
  }
  // Levels outside 0..7 are clamped by the logger.
  log::SetLevel(static_cast<int>(std::clamp<int64_t>(o.log_level, -1, 8)));
  // Comes after the printing options, so those work without a host id.
  if (o.host_id == 0) log::Fatalln("host-id flag required.");
}

// Each limit is first judged alone: a value out of range becomes the maximum, not the nearest
// bound or the default. The comparison comes last because the first step can raise the ordinary
// limit: 0 and 16384 become 63488 and 16384, then 63488 and 63488.
void CheckTextLimits(Options* o) {
  auto in_range = [](int64_t v) { return v >= 1 && v <= kMaxSampleTextLength; };
  if (!in_range(o->max_sample_length)) o->max_sample_length = kMaxSampleTextLength;
  if (!in_range(o->max_important_sample_length)) {
    o->max_important_sample_length = kMaxSampleTextLength;
  }
  if (o->max_important_sample_length < o->max_sample_length) {
    o->max_important_sample_length = o->max_sample_length;
  }
}

}  // namespace qx::dbagent
