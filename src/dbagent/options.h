// Options of the query-family layer (query families, sample filters,
// sample texts, the query log, the logging level and the host id), and the
// registrar that has the option set parsed.
//
// The values live in one process-wide Options, filled on the start-up
// thread by ConfigInit and read afterwards by the query-family, filter and
// sample code. `disable-tagging` may later be switched on at run time.
#ifndef QX_DBAGENT_OPTIONS_H_
#define QX_DBAGENT_OPTIONS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"
#include "rt/error.h"

namespace qx::dbagent {

struct Options {
  bool build_version = false;
  bool license = false;
  bool help_secret = false;
  int64_t log_level = 4;
  bool disable_tagging = false;
  bool disable_db_metrics = false;
  bool disable_user_metrics = false;
  bool disable_caller_metrics = false;
  uint64_t host_id = 0;
  bool digest_metrics = true;
  int64_t max_sample_slots = 7500;
  bool dry_run = false;
  double max_avg_digest_rate = 10;
  bool enable_cardinality_metrics = false;  // accepted, read by nothing
  int64_t max_cardinality_slots = 0;        // accepted, read by nothing
  double sample_interval = 360;
  double sample_min_family_time = 1;
  int64_t sample_rate_limit = 120;
  int64_t max_sample_length = 4096;
  int64_t max_important_sample_length = 16384;
  std::string query_log;
};

// The process-wide values.
Options& GlobalOptions();

// Longest sample text either limit may allow.
inline constexpr int64_t kMaxSampleTextLength = 63488;

// Hides this layer's ten hidden options and registers its 21 options,
// bound to *o, with their defaults.
void RegisterOptions(config::Config& cfg, Options* o);

// Registers the options into the process-wide values and parses the whole
// option set. A parse error is fatal (status 1). Then -help-secret writes
// the help with hidden options, -license the usage terms and
// -build-version `build` (each followed by a line break, status 0), in
// that order of preference. Applies -log-level to the logger; a host id of
// 0 is fatal: "host-id flag required.".
void ConfigInit(config::Config& cfg, std::string_view build);

// Refuses, as a malformed value, a `max-sample-slots` or `sample-rate-limit`
// too large for the sample filters' sketches, whatever its source:
// `invalid value "1048589" for flag -max-sample-slots: NewSketch unsupported
// size`. ConfigInit runs it right after the parse.
rt::Error CheckSketchCapacities(const Options& o);

// The steps of ConfigInit after a successful parse.
void FinishParse(const config::Config& cfg, const Options& o, std::string_view build);

// Brings the two sample-text limits into 1..63488, the important one at
// least the ordinary one. Run once after the framework's own settings.
void CheckTextLimits(Options* o);

// The usage terms and notices that -license prints.
std::string_view LicenseText();

}  // namespace qx::dbagent

#endif  // QX_DBAGENT_OPTIONS_H_
