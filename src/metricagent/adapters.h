// The backend client seen through the small interfaces that the reporting
// packages take: check-ins and the start-up/shutdown events, feature
// publishing, event creation (event reporter and timed actions) and the
// variables upload.
//
// One BackendAdapter wraps the process-wide API client; it adds no state of
// its own, so it is as thread-safe as the client (any number of tasks).
// Transport and status errors pass through unchanged; an answer that did
// arrive also gives its status code and text where the interface asks.
#ifndef QX_METRICAGENT_ADAPTERS_H_
#define QX_METRICAGENT_ADAPTERS_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "action/action.h"
#include "api_client/client.h"
#include "checkin/checkin.h"
#include "eventreporter/eventreporter.h"
#include "features/features.h"
#include "sendstuff/sendstuff.h"

namespace qx::metricagent {

class BackendAdapter final : public checkin::Backend,
                             public features::ApiClient,
                             public eventreporter::EventClient,
                             public action::EventClient,
                             public sendstuff::VarsClient {
 public:
  explicit BackendAdapter(std::shared_ptr<api_client::Client> client)
      : client_(std::move(client)) {}

  rt::Error CheckIn(uint64_t host, std::string_view agent, const api_client::AgentStatus& status,
                    checkin::Backend::Reply* reply) override;
  rt::Error CreateEvent(const api_client::Event& event) override;
  rt::Error PublishFeatures(uint64_t host, std::string_view agent,
                            const std::vector<api_client::AgentFeature>& features) override;
  // Both event interfaces: POST /events with a copy of the event.
  rt::Error Create(const api_client::Event& event) override;
  rt::Error ReportVariables(uint64_t host, const sendstuff::Vars& vars, int* status_code,
                            std::string* status) override;

  const std::shared_ptr<api_client::Client>& client() const { return client_; }

 private:
  std::shared_ptr<api_client::Client> client_;
};

}  // namespace qx::metricagent

#endif  // QX_METRICAGENT_ADAPTERS_H_
