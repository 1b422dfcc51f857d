// Dialers that reach a TCP destination directly or through a SOCKS5 proxy
// (RFC 1928, with the username/password method of RFC 1929), and the
// no-proxy list that lets chosen destinations bypass the proxy.
//
// The direct dialer is one process-wide value: a plain TCP dialer until the
// network set-up replaces it (once, during start-up) with its time-out
// capable dialer. It is the default forward dialer of SOCKS5 dialers and the
// bypass dialer of no-proxy lists; FromEnvironment returns it itself when
// the environment names no usable SOCKS proxy, so callers can tell.
//
// Dialers never change after they are built; any number of tasks may dial
// through one at once. Nothing here logs: every failure is an error value.
#ifndef QX_XNET_PROXY_PROXY_H_
#define QX_XNET_PROXY_PROXY_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rt/error.h"
#include "xnet/addr.h"
#include "xnet/conn.h"
#include "xnet/url.h"

namespace qx::proxy {

class Dialer {
 public:
  virtual ~Dialer() = default;
  // `address` is "host:port".
  virtual rt::Result<std::unique_ptr<xnet::Conn>> Dial(std::string_view network,
                                                       std::string_view address) = 0;
};

std::shared_ptr<Dialer> Direct();
void SetDirect(std::shared_ptr<Dialer> dialer);

struct Auth {
  std::string User;
  std::string Password;
};

// A SOCKS5 dialer for the proxy at `addr` ("host:port"), reached through
// `forward`. An empty user name means no authentication is offered.
std::shared_ptr<Dialer> NewSOCKS5(std::string addr, Auth auth, std::shared_ptr<Dialer> forward);

// Builds the dialer a proxy URL names (scheme socks or socks5; port 1080
// when none is given).
rt::Result<std::shared_ptr<Dialer>> FromURL(const xnet::URL* url, std::shared_ptr<Dialer> forward);

// The SOCKS proxy of SOCKS_SERVER, ALL_PROXY or all_proxy (the first usable
// one), with NO_PROXY (or no_proxy) as its bypass list; Direct() when none.
std::shared_ptr<Dialer> FromEnvironment();

// Sends listed destinations to `bypass` and all others to `def`.
class PerHost : public Dialer {
 public:
  PerHost(std::shared_ptr<Dialer> def, std::shared_ptr<Dialer> bypass)
      : def_(std::move(def)), bypass_(std::move(bypass)) {}

  rt::Result<std::unique_ptr<xnet::Conn>> Dial(std::string_view network,
                                               std::string_view address) override;

  // Adds a comma-separated no-proxy list: CIDR networks, IP addresses,
  // zones ("*.example.com") and exact host names. Malformed networks are
  // skipped. Call only before the first Dial.
  void AddFromString(std::string_view list);

  // The dialer for `host` (no port).
  Dialer* DialerForRequest(std::string_view host) const;

 private:
  struct Network {
    xnet::IP ip;
    int bits = 0;
  };
  std::shared_ptr<Dialer> def_;
  std::shared_ptr<Dialer> bypass_;
  std::vector<Network> bypass_networks_;
  std::vector<xnet::IP> bypass_ips_;
  std::vector<std::string> bypass_zones_;
  std::vector<std::string> bypass_hosts_;
};

}  // namespace qx::proxy

#endif  // QX_XNET_PROXY_PROXY_H_
