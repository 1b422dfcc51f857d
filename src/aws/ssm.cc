/*
 * Turns one page request of the option set into a GetParametersByPath call, and the JSON reply
 * into parameters plus the token that asks for the next page.
 */
#include "aws/ssm.h"

#include "aws/json_protocol.h"

namespace qx::aws {

rt::Result<config::GetParametersByPathOutput> ParameterStore::GetParametersByPath(
    const config::GetParametersByPathInput& input) {
  nlohmann::json req = {
      {"Path", input.path},
      {"Recursive", input.recursive},
      {"WithDecryption", input.with_decryption},
  };
  // The first page has no token, and the field is then left out instead of being sent empty.
  if (!input.next_token.empty()) req["NextToken"] = input.next_token;
  auto reply = CallJSON(client_, "GetParametersByPath", req);
  if (!reply.ok()) return reply.error();

  config::GetParametersByPathOutput out;
  const nlohmann::json& j = *reply;
  if (auto it = j.find("Parameters"); it != j.end() && it->is_array()) {
    for (const nlohmann::json& p : *it) {
      if (!p.is_object()) continue;
      config::StoredParameter sp;
      if (auto n = p.find("Name"); n != p.end() && n->is_string()) sp.name = n->get<std::string>();
      if (auto v = p.find("Value"); v != p.end() && v->is_string()) {
        sp.value = v->get<std::string>();
      }
      // An entry without a string name is dropped. One without a string value is kept, with its
      // value left as StoredParameter initializes it.
      if (!sp.name.empty()) out.parameters.push_back(std::move(sp));
    }
  }
  if (auto it = j.find("NextToken"); it != j.end() && it->is_string()) {
    out.next_token = it->get<std::string>();
  }
  return out;
}

std::unique_ptr<config::ParameterStoreClient> NewParameterStoreClient() {
  return std::make_unique<ParameterStore>(Config{});
}

}  // namespace qx::aws
