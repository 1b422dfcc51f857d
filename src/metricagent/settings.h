// The process-wide values that the agent's set-up fixes after option
// parsing, for the tasks that start afterwards: the backend client and its
// adapter, the runner options, the sample comment mode, the query-sample
// gateway, the sample pattern filter, and the entry's host type and exit
// hook.
//
// The entry writes HostType and ExitHook before ConfigInit; ConfigInit
// writes the rest on the start-up thread. Every reader task starts later,
// so the values are read without a lock and never change afterwards.
#ifndef QX_METRICAGENT_SETTINGS_H_
#define QX_METRICAGENT_SETTINGS_H_

#include <memory>
#include <string>

#include "api_client/client.h"
#include "metricagent/adapters.h"
#include "queryagent/pattern/pattern.h"
#include "robustly/robustly.h"
#include "security_gateway/client/client.h"
#include "signals/signals.h"

namespace re2 {
class RE2;
}

namespace qx::metricagent {

struct Settings {
  // Put in place of "%t" in credentials-file; the entry sets "pgsql".
  std::string host_type;
  // Handed to the interrupt handler; may stay empty.
  signals::ExitHook exit_hook;

  std::shared_ptr<api_client::Client> api;
  std::shared_ptr<BackendAdapter> backend;  // over `api`
  robustly::RunOptions runner;

  // Samples are cut down to their comments when on (query-comment-pattern
  // not empty); a null pattern keeps every comment ("*").
  bool comment_mode = false;
  std::shared_ptr<const re2::RE2> comment_pattern;

  // From query-whitelist-pattern and query-blacklist-pattern.
  pattern::PatternFilter filter;

  // The query-sample gateway; null when samples go to the backend only.
  std::shared_ptr<client::Client> gateway;
};

Settings& ProcessSettings();

// The gateway's queries service, or null without a gateway.
client::QueriesService* GatewayQueries();

}  // namespace qx::metricagent

#endif  // QX_METRICAGENT_SETTINGS_H_
