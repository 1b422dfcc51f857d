// Real proxies on loopback for tests of the agent's proxy support:
// tinyproxy (HTTP proxy with CONNECT, a generated configuration allowing
// 127.0.0.1, its log readable by the test) and microsocks (SOCKS5, with or
// without user/password). Each is stopped when its object goes away.
#ifndef QX_TESTBED_PROXIES_H_
#define QX_TESTBED_PROXIES_H_

#include <string>

#include "testbed/child.h"

namespace qx::testbed {

class Tinyproxy {
 public:
  Tinyproxy();
  // "http://127.0.0.1:PORT"
  std::string url() const;
  int port() const { return port_; }
  // The proxy's log so far; each request appears as "Request (...): METHOD target".
  std::string Log() const;

 private:
  TempDir dir_;
  int port_;
  Process proc_;
};

class Microsocks {
 public:
  // Empty user: no authentication.
  explicit Microsocks(const std::string& user = "", const std::string& password = "");
  // "127.0.0.1:PORT"
  std::string addr() const;
  int port() const { return port_; }

 private:
  int port_;
  Process proc_;
};

}  // namespace qx::testbed

#endif  // QX_TESTBED_PROXIES_H_
