// Process-wide network set-up, run once during start-up before the first
// backend request.
//
// NetSetup installs the agent's default HTTP transport (30 s dial with
// keep-alive, 15 s TLS handshake, 30 s response header, 180 s idle
// connections, abandoned requests logged) and the default client (60 s for
// a whole exchange), makes the time-out capable dialer the proxy package's
// direct dialer, and picks the proxy from the `proxy-uri` text:
//   ""           direct connections; the environment is not consulted;
//   "auto"       SOCKS_SERVER/ALL_PROXY/all_proxy if usable, otherwise the
//                HTTP(S) proxies of the environment with its NO_PROXY list;
//   http(s)://   every request through that proxy;
//   socks(5)://  every connection through that SOCKS5 proxy.
// Anything else fails with "unknown scheme " and the scheme, a URL error,
// or a SOCKS URL error. `embedded_certs` replaces the system's roots with
// the bundle carried in the program; `skip_certs` turns certificate and
// host-name checks off (and warns once). Not safe to run concurrently with
// requests; call it on the start-up task.
#ifndef QX_XNET_NETSETUP_H_
#define QX_XNET_NETSETUP_H_

#include <memory>
#include <string_view>

#include "rt/error.h"
#include "xnet/http.h"
#include "xnet/proxy/proxy.h"

namespace qx::xnet {

inline constexpr auto kHTTPDialTimeout = std::chrono::seconds(30);
inline constexpr auto kTLSHandshakeTimeout = std::chrono::seconds(15);
inline constexpr auto kResponseHeaderTimeout = std::chrono::seconds(30);
inline constexpr auto kIdleConnTimeout = std::chrono::seconds(180);
inline constexpr auto kClientTimeout = std::chrono::seconds(60);

rt::Error NetSetup(std::string_view proxy_uri, bool embedded_certs, bool skip_certs);

// A dialer with a fixed dial time-out and no read/write time-out.
std::shared_ptr<proxy::Dialer> NewTimeoutCapableDialer(rt::Duration dial_timeout);

// The root certificates carried in the program (PEM).
std::string_view EmbeddedRootBundle();

// Makes `pem` the root pool of t's TLS settings (creating them if needed).
// Raises a panic "invalid PEM" when not one certificate in it parses.
void InstallRootPool(Transport* t, std::string_view pem);

}  // namespace qx::xnet

#endif  // QX_XNET_NETSETUP_H_
