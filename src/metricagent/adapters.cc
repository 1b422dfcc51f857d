/*
 * Each call goes to one service of the shared API client, and the answer is cut down to an error,
 * plus the status code and text for check-ins and variable uploads. CreateEvent goes through
 * Create, so both event interfaces share one path.
 */
#include "metricagent/adapters.h"

namespace qx::metricagent {

rt::Error BackendAdapter::CheckIn(uint64_t host, std::string_view agent,
                                  const api_client::AgentStatus& status,
                                  checkin::Backend::Reply* reply) {
  api_client::Reply r = client_->Agents.CheckIn(host, agent, status);
  if (reply != nullptr) {
    // Without a response only this flag is set; status_code and status keep whatever the caller
    // had put in them.
    reply->no_response = !r.response.has_value();
    if (r.response) {
      reply->status_code = r.response->StatusCode;
      reply->status = r.response->Status;
    }
  }
  return r.error;
}

rt::Error BackendAdapter::CreateEvent(const api_client::Event& event) { return Create(event); }

rt::Error BackendAdapter::Create(const api_client::Event& event) {
  // The events service fills in an empty group on the event it sends; the
  // caller's event stays as it was.
  api_client::Event copy = event;
  return client_->Events.Create(copy).error;
}

rt::Error BackendAdapter::PublishFeatures(uint64_t host, std::string_view agent,
                                          const std::vector<api_client::AgentFeature>& features) {
  return client_->Agents.PublishFeatures(host, agent, features).error;
}

rt::Error BackendAdapter::ReportVariables(uint64_t host, const sendstuff::Vars& vars,
                                          int* status_code, std::string* status) {
  api_client::Reply r = client_->Hosts.ReportVariables(host, vars);
  // Without a response neither output is written, so the caller's initial values survive. Either
  // pointer may be null.
  if (r.response) {
    if (status_code != nullptr) *status_code = r.response->StatusCode;
    if (status != nullptr) *status = r.response->Status;
  }
  return r.error;
}

}  // namespace qx::metricagent
