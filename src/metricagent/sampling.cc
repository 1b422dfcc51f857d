/*
 * Works through the sampling options in a fixed order and leaves the results in the process-wide
 * Settings, in the digest code and, for binding and credentials-file, in the Options object
 * itself. The functions in the unnamed namespace write to those places or end the process on a bad
 * value; the exported helpers return an error, which ApplySamplingSettings makes fatal. It relies
 * on host_type and, when host tags are given, on the API client being set in Settings beforehand.
 */
#include "metricagent/sampling.h"

#include <re2/re2.h>

#include <memory>

#include "api_client/client.h"
#include "config/config.h"
#include "core/digest/settings.h"
#include "log/log.h"
#include "metricagent/settings.h"
#include "metricagent/whitelist.h"
#include "rt/fmt.h"
#include "security_gateway/client/client.h"
#include "sys/ps/ps.h"

namespace qx::metricagent {
namespace {

// The "+" makes an empty tag invalid. The expression is built on first use and never destroyed.
const re2::RE2& HostTagPattern() {
  static const re2::RE2* const re = new re2::RE2("^[0-9A-Za-z#_,-]+$");
  return *re;
}

// The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty, or the loop would never end.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

void SetStripRegexp(std::string_view option, const std::string& value,
                    const std::vector<std::string>& verbs) {
  if (rt::Error err = digest::SetColumnStripRegexp(value, verbs)) {
    log::Fatalf("Invalid %s regexp %q : %v", option, value, err);
  }
}

// Three outcomes: empty turns the mode off, "*" turns it on with a null pattern, and other text
// turns it on with a compiled pattern. "*" has to return before the compile, because alone it is
// not a valid expression.
void ApplyCommentMode(const std::string& value, Settings& s) {
  s.comment_mode = !value.empty();
  s.comment_pattern.reset();
  if (value.empty() || value == "*") return;
  re2::RE2::Options opts;
  // RE2 would log a bad expression itself; the fatal message below reports it.
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(value, opts);
  if (!re->ok()) log::Fatalf("Invalid query-comment-pattern regexp %q : %v", value, re->error());
  s.comment_pattern = std::move(re);
}

// The notices and the gateway: the first matching case only, so a gateway
// is never used while sampling or sample text is off.
void ApplySamplingMode(const Options& o, Settings& s) {
  s.gateway.reset();
  if (o.disable_sampling) {
    log::Println("Sampling is disabled: Samples will not be sent to the API");
  } else if (o.disable_sampling_text) {
    log::Println(
        "Sample text is disabled: Samples will have text stripped before they are sent to the "
        "API");
  } else if (!o.security_gateway.empty()) {
    // Only the log line gets the masked URL; the client takes it in full.
    log::Println("Sample text will be sent to Security Gateway at",
                 config::MaskURLPassword(o.security_gateway));
    client::SetBaseURL(o.security_gateway);
    s.gateway = client::Client::NewClient("");
  }
}

// A failure here is only a warning, and start-up goes on. Any status but 200 counts as a failure,
// 204 included.
void SendHostTags(const std::vector<std::string>& tags, uint64_t host_id, Settings& s) {
  log::Println("Host tagged as:", tags);
  nlohmann::ordered_json body = {{"Tags", tags}};
  api_client::Reply r = s.api->Hosts.ModifyProperties(host_id, body);
  if (r.error) {
    log::Warnln("can't update host-tags variable:", r.error);
  } else if (r.response && r.response->StatusCode != 200) {
    log::Warnln("can't update host-tags: http status code", r.response->StatusCode);
  } else {
    log::Println("updated host-tags with value:", tags);
  }
}

}  // namespace

rt::Result<std::optional<std::string>> NormaliseBinding(std::string_view binding) {
  std::optional<ps::Bindings> b = ps::ParseBindings(binding);
  if (!b) return std::optional<std::string>();
  if (!b->ns.empty()) return rt::Error::New("invalid binding namespace " + std::string(binding));
  return std::optional<std::string>(b->GetBinds());
}

std::string FillCredentialsPlaceholders(std::string_view path, uint64_t host_id,
                                        std::string_view host_type) {
  std::string out = ReplaceAll(std::string(path), "%h", std::to_string(host_id));
  return ReplaceAll(std::move(out), "%t", host_type);
}

// Stops at the first bad tag, but the message shows the whole list. An empty list passes.
rt::Error CheckHostTags(const std::vector<std::string>& tags) {
  for (const std::string& tag : tags) {
    if (!re2::RE2::FullMatch(tag, HostTagPattern())) {
      return rt::Errorf("Invalid host-tags value %s", tags);
    }
  }
  return rt::Error();
}

void ApplySamplingSettings(Options& o, const dbagent::Options& d) {
  Settings& s = ProcessSettings();
  if (o.sample_text_whitelist != nullptr) {
    FillSampleTextWhitelist(*o.sample_text_whitelist, &SampleTextWhitelist());
  }

  if (!o.binding.empty()) {
    auto normal = NormaliseBinding(o.binding);
    if (!normal.ok()) log::Fatal(normal.error().message());
    // Written back so that later readers of the option see the normalised list.
    if (normal.value()) o.binding = *normal.value();
  }

  digest::SetMaxScanLength(o.max_digest_length);
  // The common expression goes first, even when empty, so that it clears
  // what was there; a kind's own expression then replaces it.
  SetStripRegexp("strip-columns-regexp", o.strip_columns_regexp, {});
  if (!o.strip_columns_regexp_insert.empty()) {
    SetStripRegexp("strip-columns-regexp-insert", o.strip_columns_regexp_insert, {"insert"});
  }
  if (!o.strip_columns_regexp_select.empty()) {
    SetStripRegexp("strip-columns-regexp-select", o.strip_columns_regexp_select, {"select"});
  }
  if (!o.strip_columns_regexp_update.empty()) {
    SetStripRegexp("strip-columns-regexp-update", o.strip_columns_regexp_update, {"update"});
  }

  ApplyCommentMode(o.query_comment_pattern, s);
  ApplySamplingMode(o, s);

  auto filter = pattern::New(o.query_whitelist_pattern, o.query_blacklist_pattern);
  if (!filter.ok()) log::Fatal(filter.error().message());
  s.filter = std::move(filter.value());

  if (!o.credentials_file.empty()) {
    o.credentials_file = FillCredentialsPlaceholders(o.credentials_file, d.host_id, s.host_type);
  }

  if (!o.host_tags.items.empty()) {
    // Checked before the request, so a bad tag ends the process with no tags sent to the backend.
    if (rt::Error err = CheckHostTags(o.host_tags.items)) log::Fatal(err.message());
    SendHostTags(o.host_tags.items, d.host_id, s);
  }
}

}  // namespace qx::metricagent
