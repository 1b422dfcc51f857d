// The framework's start-up from its options.
#include "common/exit.h"
#include "dbagent/options.h"
#include "metricagent/options.h"
#include "rt/panic.h"

namespace qx::metricagent {

void ConfigInit(config::Config& cfg, std::string_view build) {
  if (cfg.Name.empty()) rt::RaisePanic("Config not set");
  Options& o = GlobalOptions();
  RegisterOptions(cfg, &o);
  dbagent::ConfigInit(cfg, build);
  if (o.api_token.empty()) common::Fatalln(3, "api-token flag required.");
  // The rest of the set-up (API client, network, the backend's stored
  // configuration, logging, the lock, check-ins) follows here.
}

}  // namespace qx::metricagent
