// The Query protocol (RDS, CloudWatch, STS, EC2): POST "/" with a form
// body "Action=...&Version=...&Name=value..."; lists travel as
// "Name.member.1", "Name.member.2" (EC2: "Name.1"), structures as
// "Name.Field". Replies are XML: the operation's result element
// (<ActionResult>, or the root for EC2) is handed back for reading with
// pugixml. Errors are <ErrorResponse><Error><Code/><Message/></Error>
// <RequestId/> (EC2: <Response><Errors><Error>...<RequestID/>).
#ifndef QX_AWS_QUERY_H_
#define QX_AWS_QUERY_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "aws/client.h"
#include "rt/error.h"

namespace qx::aws {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// name.member.1=v1, name.member.2=v2, ...
void AddMemberList(QueryParams* params, std::string_view name,
                   const std::vector<std::string>& values);
// name.1=v1, name.2=v2, ... (the EC2 form)
void AddIndexedList(QueryParams* params, std::string_view name,
                    const std::vector<std::string>& values);

struct QueryReply {
  std::shared_ptr<pugi::xml_document> doc;
  pugi::xml_node result;  // <ActionResult>, or the root element when absent
  std::string request_id;
};

rt::Result<QueryReply> CallQuery(Client& client, std::string_view action,
                                 const QueryParams& params);

APIError ParseQueryError(const xnet::Response& resp);

// The form body for `action` and `params`.
std::string EncodeQueryBody(std::string_view action, std::string_view version,
                            const QueryParams& params);

}  // namespace qx::aws

#endif  // QX_AWS_QUERY_H_
