/*
 * Turns the two ways an AWS call can fail, a service's refusal and an exchange without an answer,
 * into rt::Error values that carry a code, and sorts codes into throttling and expired credentials
 * by exact, case-sensitive comparison.
 */
#include "aws/error.h"

#include <algorithm>
#include <array>

#include "rt/fmt.h"

namespace qx::aws {

std::string APIError::String() const {
  std::string s = code + ": " + message;
  s += rt::Sprintf("\n\tstatus code: %d, request id: %s", status_code, request_id);
  return s;
}

rt::Error NewAPIError(APIError e) {
  // Code and text are copied out before e is moved into the detail; reading them afterwards would
  // find moved-from strings.
  std::string code = e.code;
  std::string text = e.String();
  return rt::Error::WithCode(rt::Error::WithDetail(std::move(text), std::move(e)), code);
}

const APIError* AsAPIError(const rt::Error& err) { return err.As<APIError>(); }

rt::Error NewRequestError(const rt::Error& cause) {
  return rt::Error::WithCode(
      rt::Error::WithCause("RequestError: send request failed\ncaused by: " + cause.message(),
                           cause),
      std::string(kRequestErrorCode));
}

bool IsThrottleCode(std::string_view code) {
  // The array size must equal the number of names: a larger one would pad the list with empty
  // entries, and an empty code would then count as throttling.
  static constexpr std::array<std::string_view, 14> kCodes = {
      "Throttling",
      "ThrottlingException",
      "ThrottledException",
      "RequestThrottledException",
      "TooManyRequestsException",
      "ProvisionedThroughputExceededException",
      "TransactionInProgressException",
      "RequestLimitExceeded",
      "BandwidthLimitExceeded",
      "LimitExceededException",
      "RequestThrottled",
      "SlowDown",
      "PriorRequestNotComplete",
      "EC2ThrottledException",
  };
  return std::find(kCodes.begin(), kCodes.end(), code) != kCodes.end();
}

bool IsExpiredCredentialsCode(std::string_view code) {
  return code == "ExpiredToken" || code == "ExpiredTokenException" || code == "RequestExpired";
}

}  // namespace qx::aws
