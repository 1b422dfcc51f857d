/*
 * Holds the one Settings object, made on first use and never destroyed, so references stay valid.
 */
#include "metricagent/settings.h"

namespace qx::metricagent {

Settings& ProcessSettings() {
  static Settings* const settings = new Settings();
  return *settings;
}

client::QueriesService* GatewayQueries() {
  const auto& gw = ProcessSettings().gateway;
  return gw ? &gw->Queries : nullptr;
}

}  // namespace qx::metricagent
