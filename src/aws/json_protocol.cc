/*
 * Sends one operation as a JSON POST and hands back the parsed reply or an error. CallJSON builds
 * the headers and body and gives the client ParseJSONError for turning a refusal into an APIError.
 * Replies are parsed without exceptions, so a malformed body becomes an error value in both paths.
 */
#include "aws/json_protocol.h"

namespace qx::aws {
namespace {

// "com.amazonaws.ssm#ParameterNotFound" and "ParameterNotFound:http://..."
// both name ParameterNotFound.
std::string ShortCode(std::string code) {
  // The prefix goes first and the suffix after it: "com.amazonaws.ssm#ParameterNotFound" loses
  // everything through '#', and a code with neither mark comes back unchanged.
  if (size_t hash = code.rfind('#'); hash != std::string::npos) code.erase(0, hash + 1);
  if (size_t colon = code.find(':'); colon != std::string::npos) code.erase(colon);
  return code;
}

}  // namespace

APIError ParseJSONError(const xnet::Response& resp) {
  APIError e;
  e.request_id = resp.header.Get("x-amzn-RequestId");
  // A body that is not JSON parses to a discarded value, which is no object, so the header and the
  // status line below fill the error instead.
  nlohmann::json j = nlohmann::json::parse(resp.body, nullptr, false);
  if (j.is_object()) {
    if (auto it = j.find("__type"); it != j.end() && it->is_string())
      e.code = it->get<std::string>();
    for (const char* key : {"message", "Message"}) {
      if (auto it = j.find(key); it != j.end() && it->is_string()) {
        e.message = it->get<std::string>();
        break;
      }
    }
  }
  if (e.code.empty()) e.code = resp.header.Get("x-amzn-ErrorType");
  e.code = ShortCode(e.code);
  // Tested after shortening, because a code such as "ns#" only becomes empty there.
  if (e.code.empty()) e.code = "SerializationError";
  if (e.message.empty()) e.message = resp.status;
  return e;
}

rt::Result<nlohmann::json> CallJSON(Client& client, std::string_view operation,
                                    const nlohmann::json& input) {
  xnet::Header h;
  h.Set("Content-Type", "application/x-amz-json-1.1");
  h.Set("X-Amz-Target", std::string(client.service().target_prefix) + "." + std::string(operation));
  // Names taken from other replies may hold bytes that are not UTF-8:
  // they go out replaced rather than throwing.
  auto resp =
      client.Send("POST", h, input.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  ParseJSONError);
  if (!resp.ok()) return resp.error();
  nlohmann::json out = nlohmann::json::parse(resp->body, nullptr, false);
  // An empty body ends up here too; valid JSON of another kind than an object is returned as it
  // is.
  if (out.is_discarded()) {
    return NewAPIError({"SerializationError", "reply is not valid JSON", resp->status_code,
                        resp->header.Get("x-amzn-RequestId")});
  }
  return out;
}

}  // namespace qx::aws
