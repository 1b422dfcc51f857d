// Options of the agent framework: aggregator and backend addresses, the
// network, logging, locking, the runner, digests, sampling and host tags;
// and the framework's registrar, which hands over to the query-family
// layer for parsing.
//
// The values live in one process-wide Options, filled on the start-up
// thread and read afterwards by the framework's set-up and its tasks.
// `api-token` is a secret and the URL options may carry a password: the
// option set masks them wherever it shows or reports them.
#ifndef QX_METRICAGENT_OPTIONS_H_
#define QX_METRICAGENT_OPTIONS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/digest/delimiters.h"
#include "rt/duration.h"

namespace qx::metricagent {

inline constexpr std::string_view kDefaultAPIURI = "https://api.quorlax.com";
inline constexpr std::string_view kDefaultAggregatorPath = "/var/run/quorlax/qx-aggregator/ipc.gob";
inline constexpr std::string_view kDefaultAggregatorUDP = "127.0.0.1:8034";

struct Options {
  std::string credentials_file;
  bool aggr_bin_proto = true;
  int64_t sample_batch_size = 0;  // accepted, read by nothing
  rt::Duration fault_duration = std::chrono::seconds(15);
  rt::Duration fault_interlude = std::chrono::minutes(2);
  double robust_rate = 1;
  rt::Duration robust_timeout = std::chrono::seconds(5);
  config::StringSlice aggr_uri{
      {std::string(kDefaultAggregatorPath), std::string(kDefaultAggregatorUDP)}};
  std::string binding;
  std::string proxy_uri;
  std::string api_uri = std::string(kDefaultAPIURI);
  bool override_os_certs = false;
  bool skip_certs = false;
  std::string api_token;
  int64_t query_obfuscation = 0;
  int64_t max_digest_length = 2048;
  std::string log_dir = "/var/log/quorlax/";
  std::string log_type = "file";
  int64_t log_max_size = 50;
  int64_t log_max_backups = 5;
  std::string profiling;
  bool fetch_config = true;
  digest::delimitersFlag* tag_delimiters = &digest::TagDelimiters();
  std::string lock_dir = "/var/lock/quorlax";
  std::string pid_dir = "/var/run";  // accepted, read by nothing
  std::string run_dir = "/var/run/quorlax";
  rt::Duration event_resend_period = std::chrono::hours(1);
  int64_t max_query_slots = 20000;
  std::string strip_columns_regexp;
  std::string strip_columns_regexp_insert;
  std::string strip_columns_regexp_select;
  std::string strip_columns_regexp_update;
  int64_t top_table_limit = 50;
  int64_t top_schema_limit = 50;
  bool disable_sampling = false;
  bool dyn_sample_text = false;
  std::string query_whitelist_pattern;
  std::string query_blacklist_pattern;
  bool disable_sampling_text = false;
  std::string security_gateway;
  std::string query_comment_pattern;
  std::string* sample_text_whitelist = nullptr;  // a new variable of the option set
  config::StringSlice host_tags;
};

// The process-wide values.
Options& GlobalOptions();

// The sibling query agent's name: `name` with its first "metrics"
// replaced by "query" (qx-pgsql-metrics gives qx-pgsql-query).
std::string SiblingQueryAgentName(std::string_view name);

// Hides the framework's 14 hidden options and registers its 43, bound to
// *o. The option set's Name must be filled (it names the sibling agent in
// one help text).
void RegisterOptions(config::Config& cfg, Options* o);

// The framework's start-up from the options: panics "Config not set" when
// the option set has no Name yet; registers the options; has the
// query-family layer register its own and parse; then SetUp.
void ConfigInit(config::Config& cfg, std::string_view build);

// The set-up after a successful parse, in order: the api-token check
// (status 3), the API client and the network (status 4 "bad proxy:"), the
// backend's stored configuration with fetch-config (status 7), the sample
// text limits, dry run, the timed actions, logging (status 1), the
// single-instance lock unless a supervisor's child (status 5), the start
// line, the interrupt handler, the configuration report, profiling, the
// first check-in and the start-up event, the SQL comment prefix, the runner
// options and the sampling settings. Every failure ends the process.
void SetUp(config::Config& cfg, std::string_view build);

}  // namespace qx::metricagent

#endif  // QX_METRICAGENT_OPTIONS_H_
