// Request signing with AWS Signature Version 4 (HMAC-SHA256 on OpenSSL).
//
// Sign adds X-Amz-Date, X-Amz-Security-Token (when the credentials carry a
// session token), Host (when absent) and Authorization to a request. Every
// header the request holds at that point is signed, so headers meant to
// stay unsigned must be added afterwards. The time comes from the caller,
// which keeps the signer free of any clock of its own. Pure functions; safe
// from any task.
#ifndef QX_AWS_SIGV4_H_
#define QX_AWS_SIGV4_H_

#include <chrono>
#include <string>
#include <string_view>

#include "aws/credentials.h"
#include "rt/error.h"
#include "xnet/http.h"

namespace qx::aws {

// The parts of a signature, kept apart for checks against other signers.
struct Signature {
  std::string amz_date;  // 20150830T123600Z
  std::string canonical_request;
  std::string string_to_sign;
  std::string signed_headers;  // content-type;host;x-amz-date
  std::string signature;       // lower-case hex
  std::string authorization;   // the Authorization header's value
};

// Signs `req` in place for `service` in `region` at time `now`. Fails only
// on a URL that does not parse.
rt::Result<Signature> Sign(xnet::Request* req, const Credentials& creds, std::string_view region,
                           std::string_view service, std::chrono::system_clock::time_point now);

// Lower-case hex SHA-256 of `data`.
std::string HexSHA256(std::string_view data);

// URI encoding of the signature rules: letters, digits and "-_.~" kept,
// everything else as %XX in upper case; "/" kept when `keep_slash`.
std::string URIEncode(std::string_view s, bool keep_slash);

}  // namespace qx::aws

#endif  // QX_AWS_SIGV4_H_
