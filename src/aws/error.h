// The error values of AWS requests.
//
// A service's refusal is an APIError (code, message, HTTP status, request
// id) riding on an rt::Error whose code() is the service's error code and
// whose text reads "Code: message\n\tstatus code: 400, request id: ...".
// A failed exchange (no answer) has the code "RequestError".
#ifndef QX_AWS_ERROR_H_
#define QX_AWS_ERROR_H_

#include <string>
#include <string_view>

#include "rt/error.h"

namespace qx::aws {

inline constexpr std::string_view kRequestErrorCode = "RequestError";

struct APIError {
  std::string code;
  std::string message;
  int status_code = 0;
  std::string request_id;

  std::string String() const;
};

rt::Error NewAPIError(APIError e);
// The APIError of `err`, or nullptr when it is none.
const APIError* AsAPIError(const rt::Error& err);
rt::Error NewRequestError(const rt::Error& cause);

// Codes with which services ask callers to slow down.
bool IsThrottleCode(std::string_view code);
// Codes saying the request's credentials have expired.
bool IsExpiredCredentialsCode(std::string_view code);

}  // namespace qx::aws

#endif  // QX_AWS_ERROR_H_
