/*
 * Makes one Query call per function and picks plain strings out of the XML result, passing a
 * failed call's error through unchanged.
 */
#include "aws/account.h"

#include "aws/query.h"

namespace qx::aws {

rt::Result<std::string> GetCallerIdentityAccount(Config config) {
  Client client(std::move(config), kSTS);
  auto reply = CallQuery(client, "GetCallerIdentity", {});
  if (!reply.ok()) return reply.error();
  // child_value yields "" for a missing element, so an answer without an Account is a success with
  // an empty id.
  return std::string(reply->result.child_value("Account"));
}

rt::Result<std::vector<ResourceTag>> EC2InstanceTags::ReadTags() {
  QueryParams p{{"Filter.1.Name", "resource-id"}, {"Filter.1.Value.1", instance_id_}};
  auto reply = CallQuery(client_, "DescribeTags", p);
  if (!reply.ok()) return reply.error();
  std::vector<ResourceTag> out;
  for (pugi::xml_node n : reply->result.child("tagSet").children("item")) {
    out.push_back({n.child_value("key"), n.child_value("value")});
  }
  return out;
}

}  // namespace qx::aws
