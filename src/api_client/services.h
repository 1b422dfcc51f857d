// The backend's operations, one per endpoint, grouped as the service
// handles of the client (Agents, Asserts, Events, Hosts, Queries). Each
// handle holds only its client and keeps no state of its own.
//
// Every operation passes transport errors through unchanged and returns the
// decoded answer, where there is one, as far as it was filled. Paths take
// the host id in decimal and agent names, host types and profile kinds as
// they are. Events.Create writes "system" into an empty group of the
// caller's event, so one event must not be sent from two tasks at once.
#ifndef QX_API_CLIENT_SERVICES_H_
#define QX_API_CLIENT_SERVICES_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api_client/records.h"
#include "api_client/transport.h"

namespace qx::api_client {

class Client;
using StringMap = std::map<std::string, std::string>;

template <typename T>
struct ReplyWith : Reply {
  T value{};
};

struct AgentsService {
  Client* client;
  Reply CheckIn(uint64_t host_id, std::string_view agent, const AgentStatus& status);
  Reply PublishFeatures(uint64_t host_id, std::string_view agent,
                        const std::vector<AgentFeature>& features);
  ReplyWith<StringMap> GetConfig(uint64_t host_id, std::string_view agent);
  // Sends a copy in which the non-empty values of "secret-" options read "secret".
  Reply ReportConfig(uint64_t host_id, std::string_view agent, const ConfigData& config);
  Reply SendProfile(uint64_t host_id, std::string_view agent, std::string_view kind,
                    std::string profile);
};

struct AssertsService {
  Client* client;
  Reply Create(const std::vector<Assert>& asserts);
};

struct EventsService {
  Client* client;
  Reply Create(Event& event);
};

struct HostsService {
  Client* client;
  // Filters are merged in order (later names win) into query parameters.
  ReplyWith<std::vector<Host>> List(const std::vector<StringMap>& filters);
  Reply PutConfig(uint64_t host_id, const StringMap& config);
  // Fails with "empty host type" for an empty type, sending nothing. The
  // answer's "X-Qx-Meta-Credential-Type" header names the credentials' source.
  ReplyWith<StringMap> GetCredentials(uint64_t host_id, std::string_view host_type);
  Reply SetCredentials(uint64_t host_id, std::string_view host_type, const StringMap& creds);
  // Any JSON-writable value, such as {"Tags": [...]} or {"Description": "..."}.
  Reply ModifyProperties(uint64_t host_id, const nlohmann::ordered_json& properties);
  Reply ReportVariables(uint64_t host_id, const StringMap& variables);
  Reply ModifyTags(uint64_t host_id, const TagsPayload& tags);
};

struct QueriesService {
  Client* client;
  Reply BulkCreate(const std::vector<Query>& queries);
  Reply AddSamples(const std::vector<QuerySample>& samples);
};

}  // namespace qx::api_client

#endif  // QX_API_CLIENT_SERVICES_H_
