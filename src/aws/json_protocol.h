// The JSON 1.1 protocol: POST "/" with an application/x-amz-json-1.1 body
// and "X-Amz-Target: <prefix>.<Operation>"; errors are named by "__type"
// (the part after "#") or the x-amzn-ErrorType header, with "message" or
// "Message", and the request id comes in x-amzn-RequestId.
#ifndef QX_AWS_JSON_PROTOCOL_H_
#define QX_AWS_JSON_PROTOCOL_H_

#include <string_view>

#include <nlohmann/json.hpp>

#include "aws/client.h"
#include "rt/error.h"

namespace qx::aws {

rt::Result<nlohmann::json> CallJSON(Client& client, std::string_view operation,
                                    const nlohmann::json& input);

APIError ParseJSONError(const xnet::Response& resp);

}  // namespace qx::aws

#endif  // QX_AWS_JSON_PROTOCOL_H_
