#include "qx_pgsql_metrics/role_password.h"

#include <libpq-fe.h>
#include <sys/random.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "sys/oserror/oserror.h"

namespace qx::password {
namespace {

constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";
static_assert(kAlphabet.size() == 64);

}  // namespace

rt::Result<std::string> Generate(int n) {
  std::vector<unsigned char> bytes(n > 0 ? n : 0);
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t r = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return oserror::SyscallError("getrandom", errno);
    }
    got += static_cast<size_t>(r);
  }
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char b : bytes) out += kAlphabet[b & 63];
  return out;
}

rt::Result<std::string> Encrypt(std::string_view password, std::string_view user,
                                std::string_view algorithm) {
  // libpq computes verifiers only for a connection object, which it uses
  // for its error text alone once the algorithm is given. An object whose
  // parameters fail to parse is made without any connection attempt.
  const char* keywords[] = {"qx_no_connection", nullptr};
  const char* values[] = {"", nullptr};
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectStartParams(keywords, values, 0),
                                                    &PQfinish);
  if (!conn) return rt::Error::New("out of memory");
  const std::string pw(password), u(user), alg(algorithm);
  std::unique_ptr<char, void (*)(void*)> v(
      PQencryptPasswordConn(conn.get(), pw.c_str(), u.c_str(), alg.c_str()), &PQfreemem);
  if (!v) {
    std::string msg = PQerrorMessage(conn.get());
    while (!msg.empty() && msg.back() == '\n') msg.pop_back();
    return rt::Error::New(msg.empty() ? "cannot encrypt password" : msg);
  }
  return std::string(v.get());
}

}  // namespace qx::password
