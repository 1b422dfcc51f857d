/*
 * Defines the agent's command-line and configuration options, with their defaults and help texts,
 * and binds them to one Options object. Registration hides some names from the listing, ties each
 * option to a member and finally marks the values that must not be shown in full. GlobalOptions
 * supplies a process-wide instance, and the name helper serves a single help text.
 */
#include "metricagent/options.h"

#include "rt/fmt.h"

namespace qx::metricagent {

// The object is created on first use and never deleted, so references stay valid even while other
// static objects are being destroyed at exit. Initialisation of the local static is thread-safe,
// but later access to the members is not synchronised here.
Options& GlobalOptions() {
  static Options* const options = new Options();
  return *options;
}

std::string SiblingQueryAgentName(std::string_view name) {
  std::string out(name);
  // Only the first "metrics" is replaced, and 7 is its length: "qx-metrics-agent" becomes
  // "qx-query-agent". A name without it comes back unchanged.
  if (size_t at = out.find("metrics"); at != std::string::npos) out.replace(at, 7, "query");
  return out;
}

// The configuration receives the addresses of members of `o`, so the object must stay alive and in
// place for as long as values may be written through them.
void RegisterOptions(config::Config& cfg, Options* o) {
  // Options are hidden by name before they are registered below, so renaming one there means
  // renaming it here too.
  cfg.Hide({"robust-rate", "robust-timeout", "fetch-config", "profiling", "pid-dir",
            "override-os-certs", "skip-certs", "sample-batch-size", "strip-columns-regexp",
            "strip-columns-regexp-insert", "strip-columns-regexp-select",
            "strip-columns-regexp-update", "security-gateway", "dry-run"});
  // This is the raw text with its placeholders. ConnectSettings expects them already replaced, so
  // the value must be expanded before it reaches the connection loop.
  cfg.StringVar(&o->credentials_file, "credentials-file", "",
                "JSON DB credentials file. If present, agent will use it instead of API. "
                "Supported placeholders: %h host number, %t host type");
  cfg.BoolVar(&o->aggr_bin_proto, "aggr-bin-proto", true,
              "Use the binary protocol when sending to qx-aggregator");
  // Staying registered keeps the name known to the configuration, so a setup that still sets it
  // does not name an undefined option.
  cfg.Int64Var(&o->sample_batch_size, "sample-batch-size", 0, "DEPRECATED");
  cfg.DurationVar(&o->fault_duration, "fault-duration", std::chrono::seconds(15),
                  "How long to gather extra data when there is a fault");
  cfg.DurationVar(&o->fault_interlude, "fault-interlude", std::chrono::minutes(2),
                  "How long after a fault before triggering another");
  cfg.Float64Var(&o->robust_rate, "robust-rate", 1, "Maximum permitted panics per second");
  cfg.DurationVar(&o->robust_timeout, "robust-timeout", std::chrono::seconds(5),
                  "Maximum permitted time for exceeding --robust-rate");
  cfg.Var(&o->aggr_uri, "aggr-uri", "The URI of the Quorlax qx-aggregator agent");
  // The help text is built during this call, so cfg.Name must already be set when the options are
  // registered.
  cfg.StringVar(&o->binding, "binding", "",
                "The bindings given to " + SiblingQueryAgentName(cfg.Name) + " for this host");
  cfg.StringVar(&o->proxy_uri, "proxy-uri", "", "The URI for a http, https or socks5 proxy");
  cfg.StringVar(&o->api_uri, "api-uri", kDefaultAPIURI, "The URI of the Quorlax API");
  cfg.BoolVar(&o->override_os_certs, "override-os-certs", false,
              "Use embedded CA certificates instead of the ones supplied by the OS");
  cfg.BoolVar(&o->skip_certs, "skip-certs", false,
              "Make TLS accept any certificate presented by the server and any host name in "
              "that certificate");
  cfg.StringVar(&o->api_token, "api-token", "", "The token to use for API communications");
  // The format yields "0=raw, 1=digest, 2=checksum", so the default of 0 leaves SQL as it is.
  cfg.Int64Var(&o->query_obfuscation, "query-obfuscation", 0,
               rt::Sprintf("Obfuscate SQL: %d=raw, %d=digest, %d=checksum", 0, 1, 2));
  cfg.Int64Var(&o->max_digest_length, "max-digest-length", 2048,
               "Max length of query text to be digested (-1=infinite)");
  cfg.StringVar(&o->log_dir, "log-dir", "/var/log/quorlax/",
                "Directory where this program will write its log (for --log-type=file)");
  cfg.StringVar(&o->log_type, "log-type", "file", "Output type for logging (file|syslog|stderr)");
  // Zero means different things in this pair: here it turns rotation off, while for the backups it
  // keeps every old log. The defaults allow about 250 MB of rotated logs, five of 50 MB each.
  cfg.Int64Var(&o->log_max_size, "log-max-size", 50,
               "Max. size (in MB) for the log; zero to disable rotation");
  cfg.Int64Var(&o->log_max_backups, "log-max-backups", 5,
               "Max. number of logs to keep (0=infinite)");
  cfg.StringVar(&o->profiling, "profiling", "",
                "gperftools profiling: <type>/<interval>, e.g. cpu/30s");
  // When false, ConnectToDB makes a single attempt and ends the process with status 2 if that
  // fails, instead of retrying.
  cfg.BoolVar(&o->fetch_config, "fetch-config", true,
              "Fetch configuration from, and report it to, the API");
  cfg.StringVar(&o->lock_dir, "lock-dir", "/var/lock/quorlax",
                "Directory where this program will write its lock file");
  cfg.StringVar(&o->pid_dir, "pid-dir", "/var/run",
                "Directory where this program will write its PID file");
  cfg.StringVar(&o->run_dir, "run-dir", "/var/run/quorlax",
                "Base run directory for Quorlax's agents");
  cfg.DurationVar(&o->event_resend_period, "event-resend-period", std::chrono::hours(1),
                  "Duration to wait between resending common events");
  cfg.Int64Var(&o->max_query_slots, "max-query-slots", 20000,
               "Max number of families to simultaneously track");
  cfg.StringVar(&o->strip_columns_regexp, "strip-columns-regexp", "",
                "When digesting, strip columns from INSERT/SELECT/UPDATE when query matches "
                "regexp");
  cfg.StringVar(&o->strip_columns_regexp_insert, "strip-columns-regexp-insert", "",
                "When digesting, strip columns from INSERT when query matches regexp");
  cfg.StringVar(&o->strip_columns_regexp_select, "strip-columns-regexp-select", "",
                "When digesting, strip columns from SELECT when query matches regexp");
  cfg.StringVar(&o->strip_columns_regexp_update, "strip-columns-regexp-update", "",
                "When digesting, strip columns from UPDATE when query matches regexp");
  cfg.Int64Var(&o->top_table_limit, "top-table-limit", 50,
               "Top-N limit for table/collection/column/index size metrics");
  cfg.Int64Var(&o->top_schema_limit, "top-schema-limit", 50,
               "Top-N limit for database/schema/keyspace size metrics");
  // This turns off the samples themselves, whereas disable-sampling-text keeps them and drops only
  // their query text. The sample-text-whitelist option makes exceptions to the latter.
  cfg.BoolVar(&o->disable_sampling, "disable-sampling", false,
              "Do not send samples of queries to Quorlax when sent");
  cfg.BoolVar(&o->dyn_sample_text, "dyn-sample-text", false,
              "Allow dynamically enabling full query sampling when instructed by supervisor");
  cfg.StringVar(&o->query_whitelist_pattern, "query-whitelist-pattern", "",
                "Regular expression describing the queries that should be sampled. If not "
                "specified defaults to all queries. Operates independently of "
                "query-blacklist-pattern.");
  cfg.StringVar(&o->query_blacklist_pattern, "query-blacklist-pattern", "",
                "Regular expression describing the queries that should not be sampled. If not "
                "specified defaults to no queries. Operates independently of "
                "query-whitelist-pattern.");
  cfg.BoolVar(&o->disable_sampling_text, "disable-sampling-text", false,
              "Disable sending query text with samples");
  cfg.StringVar(&o->security_gateway, "security-gateway", "", "Security Gateway URI");
  cfg.StringVar(&o->query_comment_pattern, "query-comment-pattern", "",
                "Whether samples should be restricted to query comments: `` No, `*` Yes, `...` "
                "regexp describing desired part of comment.");
  // Unlike the options bound by address, this one is created by the configuration and its result
  // is assigned, so the member is not tied to the option until this line has run.
  o->sample_text_whitelist =
      cfg.String("sample-text-whitelist", "",
                 "A comma-separated list of query IDs to allow sample text for. Only applied if "
                 "disable-sampling-text is set.");
  cfg.Add(&o->host_tags, "host-tags", "A comma-separated list of tags to be applied to the host.");
  // The first character separates a name from its value and the second separates tags: with ":,"
  // the text "env:prod,tier:db" holds two tags.
  cfg.Add(o->tag_delimiters, "tag-delimiters",
          "A 2-character string representing the delimiters between name-value pairs and tags, "
          "respectively");

  // Marking goes by name, so these strings must match the registrations above. The token is secret
  // as a whole, while the URIs are sensitive only for a password they may carry, so the two kinds
  // are marked differently.
  cfg.MarkSensitive("api-token", config::Sensitivity::kSecret);
  for (std::string_view url : {"api-uri", "proxy-uri", "security-gateway"}) {
    cfg.MarkSensitive(url, config::Sensitivity::kURLPassword);
  }
}

}  // namespace qx::metricagent
