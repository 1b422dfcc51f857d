/*
 * Formats an endpoint path and passes it, with a JSON body, through Send to MakeJSONRequest on the
 * client's core. Methods that return a value hand in a decoder aimed at a local result, which is
 * filled before Send returns, so no pointer to a local outlives its call. Some methods first check
 * or change their input: secret values are masked, an empty event group is filled in, an empty
 * host type is refused.
 */
#include "api_client/services.h"

#include "api_client/client.h"
#include "rt/fmt.h"

namespace qx::api_client {
namespace {

const StringMap kNoParams;
// What every read sends as its body.
const StringMap kEmptyBody;

// Without a decoder, MakeRequest logs a successful answer that has a body as an unexpected
// payload. The empty default map adds nothing to the path, so a query string already written into
// it goes out as is.
template <typename T>
Reply Send(Client* c, std::string_view method, const std::string& path, const T& body,
           const Decoder& decode = nullptr, const StringMap& params = kNoParams) {
  return MakeJSONRequest(c->core(), method, path, params, body, decode);
}

}  // namespace

Reply AgentsService::CheckIn(uint64_t host_id, std::string_view agent, const AgentStatus& status) {
  return Send(client, "POST", rt::Sprintf("/hosts/%d/agents/%s/checkin", host_id, agent), status);
}

Reply AgentsService::PublishFeatures(uint64_t host_id, std::string_view agent,
                                     const std::vector<AgentFeature>& features) {
  return Send(client, "POST", rt::Sprintf("/hosts/%d/agents/%s/features", host_id, agent),
              features);
}

ReplyWith<StringMap> AgentsService::GetConfig(uint64_t host_id, std::string_view agent) {
  ReplyWith<StringMap> r;
  // The cast assigns just the response and the error; r.value keeps what the decoder wrote into it
  // during Send, even when the status was an error.
  static_cast<Reply&>(r) =
      Send(client, "GET", rt::Sprintf("/hosts/%d/agents/%s/config", host_id, agent), kEmptyBody,
           DecodeInto(&r.value));
  return r;
}

Reply AgentsService::ReportConfig(uint64_t host_id, std::string_view agent,
                                  const ConfigData& config) {
  ConfigData masked;
  for (const auto& [name, elem] : config.Elems) {
    ConfigElem e = elem;
    // rfind with start 0 is a prefix test: "secret-key" matches, "my-secret-key" does not. An
    // empty value stays empty, so the backend can still tell an unset secret from a set one.
    if (name.rfind("secret-", 0) == 0 && !e.Value.empty()) e.Value = "secret";
    masked.Elems.emplace(name, std::move(e));
  }
  StringMap answer;  // read and dropped
  // Passing a decoder keeps the answer from being logged as unexpected; in turn, an answer that
  // cannot be decoded becomes the reply's error.
  return Send(client, "PUT",
              rt::Sprintf("/hosts/%d/agents/%s/config/current?version=1", host_id, agent), masked,
              DecodeInto(&answer));
}

Reply AgentsService::SendProfile(uint64_t host_id, std::string_view agent, std::string_view kind,
                                 std::string profile) {
  return Send(client, "POST", rt::Sprintf("/hosts/%d/agents/%s/profiles/%s", host_id, agent, kind),
              Bytes{std::move(profile)});
}

Reply AssertsService::Create(const std::vector<Assert>& asserts) {
  return Send(client, "POST", "/asserts/asserts", asserts);
}

Reply EventsService::Create(Event& event) {
  // Has to come before Send, which writes the event as JSON within the call.
  if (event.Group.empty()) event.Group = "system";
  return Send(client, "POST", "/events", event);
}

ReplyWith<std::vector<Host>> HostsService::List(const std::vector<StringMap>& filters) {
  StringMap params;
  // For example, {tag=a} followed by {tag=b, os=x} is sent as "?os=x&tag=b".
  for (const auto& f : filters) {
    for (const auto& [k, v] : f) params[k] = v;
  }
  HostList list;
  ReplyWith<std::vector<Host>> r;
  static_cast<Reply&>(r) = Send(client, "GET", "/hosts", kEmptyBody, DecodeInto(&list), params);
  r.value = std::move(list.Data);
  return r;
}

Reply HostsService::PutConfig(uint64_t host_id, const StringMap& config) {
  return Send(client, "PUT", rt::Sprintf("/hosts/%d/config", host_id), config);
}

ReplyWith<StringMap> HostsService::GetCredentials(uint64_t host_id, std::string_view host_type) {
  ReplyWith<StringMap> r;
  if (host_type.empty()) {
    r.error = rt::Error::New("empty host type");
    return r;
  }
  static_cast<Reply&>(r) =
      Send(client, "GET", rt::Sprintf("/hosts/%d/credentials?type=%s", host_id, host_type),
           kEmptyBody, DecodeInto(&r.value));
  return r;
}

Reply HostsService::SetCredentials(uint64_t host_id, std::string_view host_type,
                                   const StringMap& creds) {
  // Checked ahead of Send, so an empty type is an error in read-only mode too, where other writes
  // report 200.
  if (host_type.empty()) return Reply{std::nullopt, rt::Error::New("empty host type")};
  return Send(client, "PUT", rt::Sprintf("/hosts/%d/credentials?type=%s", host_id, host_type),
              creds);
}

Reply HostsService::ModifyProperties(uint64_t host_id, const nlohmann::ordered_json& properties) {
  return Send(client, "PUT", rt::Sprintf("/hosts/%d", host_id), properties);
}

Reply HostsService::ReportVariables(uint64_t host_id, const StringMap& variables) {
  return Send(client, "PUT", rt::Sprintf("/hosts/%d/variables", host_id), variables);
}

Reply HostsService::ModifyTags(uint64_t host_id, const TagsPayload& tags) {
  return Send(client, "PUT", rt::Sprintf("/hosts/%d/tags", host_id), tags);
}

Reply QueriesService::BulkCreate(const std::vector<Query>& queries) {
  return Send(client, "PUT", "/queries", queries);
}

Reply QueriesService::AddSamples(const std::vector<QuerySample>& samples) {
  return Send(client, "POST", "/queries/samples", samples);
}

}  // namespace qx::api_client
