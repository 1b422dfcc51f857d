// Passwords of the monitoring role: generation, and the verifier that is
// sent to the server in place of the password itself.
#ifndef QX_QX_PGSQL_METRICS_ROLE_PASSWORD_H_
#define QX_QX_PGSQL_METRICS_ROLE_PASSWORD_H_

#include <string>
#include <string_view>

#include "rt/error.h"

namespace qx::password {

// n characters, each uniform over a-z, A-Z, 0-9, "_" and "-" (a random
// byte from the system's cryptographic source, AND 63, indexes that
// alphabet). The alphabet has no quote, so a password can stand between
// single quotes. On a failure of the random source: "" and the error.
rt::Result<std::string> Generate(int n);

// The stored form of `password` for role `user` under `algorithm`
// ("scram-sha-256" or "md5", the server's password_encryption), as libpq
// computes it. Sending this instead of the clear password keeps the
// password out of the server's statement log and statistics.
rt::Result<std::string> Encrypt(std::string_view password, std::string_view user,
                                std::string_view algorithm);

}  // namespace qx::password

#endif  // QX_QX_PGSQL_METRICS_ROLE_PASSWORD_H_
