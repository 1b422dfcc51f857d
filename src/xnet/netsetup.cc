#include "xnet/netsetup.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <mutex>

#include "log/log.h"
#include "rt/fmt.h"
#include "rt/panic.h"
#include "xnet/url.h"

namespace qx::xnet {
namespace {

class TimeoutCapableDialer : public proxy::Dialer {
 public:
  explicit TimeoutCapableDialer(rt::Duration dial_timeout) : dial_timeout_(dial_timeout) {}
  rt::Result<std::unique_ptr<Conn>> Dial(std::string_view network,
                                         std::string_view address) override {
    return xnet::Dial(std::nullopt, network, address, dial_timeout_, rw_timeout_);
  }

 private:
  rt::Duration dial_timeout_;
  // Connections of the HTTP clients are never wrapped.
  const rt::Duration rw_timeout_{0};
};

int CountCertificates(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int n = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++n;
  }
  BIO_free(bio);
  return n;
}

// The bundle is parsed at most once per process.
std::mutex bundle_mu;
bool bundle_loaded = false;

void LoadRootBundle(Transport* t) {
  std::lock_guard<std::mutex> l(bundle_mu);
  if (bundle_loaded) return;
  bundle_loaded = true;
  InstallRootPool(t, EmbeddedRootBundle());
}

}  // namespace

std::shared_ptr<proxy::Dialer> NewTimeoutCapableDialer(rt::Duration dial_timeout) {
  return std::make_shared<TimeoutCapableDialer>(dial_timeout);
}

void InstallRootPool(Transport* t, std::string_view pem) {
  if (CountCertificates(pem) == 0) rt::RaisePanic("invalid PEM");
  if (!t->tls) t->tls = TLSConfig{};
  t->tls->root_cas = std::string(pem);
}

rt::Error NetSetup(std::string_view proxy_uri, bool embedded_certs, bool skip_certs) {
  auto t = std::make_shared<Transport>();
  t->proxy = ProxyKind::kNone;
  t->response_header_timeout = kResponseHeaderTimeout;
  t->tls_handshake_timeout = kTLSHandshakeTimeout;
  t->idle_conn_timeout = kIdleConnTimeout;
  t->dial_timeout = kHTTPDialTimeout;
  t->log_cancel = true;
  t->pool = NewConnPool();
  if (skip_certs) {
    t->tls = TLSConfig{};
    t->tls->insecure_skip_verify = true;
    log::Warn("skip-certs is on: server certificates and host names are not checked");
  }
  proxy::SetDirect(NewTimeoutCapableDialer(kHTTPDialTimeout));

  if (proxy_uri == "auto") {
    std::shared_ptr<proxy::Dialer> d = proxy::FromEnvironment();
    if (d == proxy::Direct()) {
      t->proxy = ProxyKind::kEnvironment;
    } else {
      t->dialer = std::move(d);
    }
  } else if (!proxy_uri.empty()) {
    auto u = ParseURL(proxy_uri);
    if (!u.ok()) return u.error();
    if (u->scheme == "http" || u->scheme == "https") {
      // Every request would fail on a proxy that names no reachable
      // address; say so now rather than on each of them.
      if (u->Hostname().empty()) {
        return rt::Error::New("proxy: no host in " + rt::Quote(u->String(true)));
      }
      if (std::string port = u->Port();
          !port.empty() && (port.size() > 5 || std::stol(port) < 1 || std::stol(port) > 65535)) {
        return rt::Error::New("proxy: invalid port in " + u->host);
      }
      t->proxy = ProxyKind::kFixed;
      t->proxy_url = std::string(proxy_uri);
    } else if (u->scheme == "socks" || u->scheme == "socks5") {
      auto d = proxy::FromURL(&*u, proxy::Direct());
      if (!d.ok()) return d.error();
      t->dialer = *d;
    } else {
      return rt::Error::New("unknown scheme " + u->scheme);
    }
  }
  if (embedded_certs) LoadRootBundle(t.get());
  SetDefaultTransport(t);
  Client c;
  c.transport = t;
  c.timeout = kClientTimeout;
  SetDefaultClient(std::move(c));
  return rt::Error();
}

}  // namespace qx::xnet
