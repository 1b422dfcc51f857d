#include <cstdlib>
#include <mutex>

#include "xnet/proxy/proxy.h"

namespace qx::proxy {
namespace {

// Until the network set-up replaces it: TCP without any time-out.
class PlainTCP : public Dialer {
 public:
  rt::Result<std::unique_ptr<xnet::Conn>> Dial(std::string_view network,
                                               std::string_view address) override {
    return xnet::Dial(std::nullopt, network, address, rt::Duration(0), rt::Duration(0));
  }
};

std::mutex direct_mu;
std::shared_ptr<Dialer>& DirectSlot() {
  static auto* slot = new std::shared_ptr<Dialer>(std::make_shared<PlainTCP>());
  return *slot;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

}  // namespace

std::shared_ptr<Dialer> Direct() {
  std::lock_guard<std::mutex> l(direct_mu);
  return DirectSlot();
}

void SetDirect(std::shared_ptr<Dialer> dialer) {
  std::lock_guard<std::mutex> l(direct_mu);
  DirectSlot() = std::move(dialer);
}

rt::Result<std::shared_ptr<Dialer>> FromURL(const xnet::URL* url, std::shared_ptr<Dialer> forward) {
  if (url == nullptr || url->host.empty() || url->scheme.empty()) {
    return rt::Error::New("proxy: invalid URL");
  }
  Auth auth;
  if (url->has_user) {
    auth.User = url->username;
    if (url->password) auth.Password = *url->password;
  }
  std::string addr;
  if (std::string port = url->Port(); !port.empty()) {
    long p = 0;
    bool digits = port.size() <= 5;
    for (char c : port) {
      if (c < '0' || c > '9') digits = false;
      p = p * 10 + (c - '0');
    }
    if (!digits || p < 1 || p > 65535) return rt::Error::New("proxy: invalid port in " + url->host);
    addr = url->host;
  } else {
    addr = url->host + ":1080";
    if (!xnet::SplitNetAddr(addr).ok()) return rt::Error::New("proxy: invalid Host " + url->host);
  }
  if (url->scheme == "socks5" || url->scheme == "socks") {
    return NewSOCKS5(std::move(addr), std::move(auth), std::move(forward));
  }
  return rt::Error::New("proxy: unknown scheme: " + url->scheme);
}

std::shared_ptr<Dialer> FromEnvironment() {
  std::shared_ptr<Dialer> direct = Direct();
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    std::string value = Env(name);
    if (value.empty()) continue;
    if (value.find("://") == std::string::npos) value = "socks://" + value;
    auto url = xnet::ParseURL(value);
    if (!url.ok()) continue;
    auto dialer = FromURL(&*url, direct);
    if (!dialer.ok()) continue;
    std::string no_proxy = Env("NO_PROXY");
    if (no_proxy.empty()) no_proxy = Env("no_proxy");
    if (no_proxy.empty()) return *dialer;
    auto per_host = std::make_shared<PerHost>(*dialer, direct);
    per_host->AddFromString(no_proxy);
    return per_host;
  }
  return direct;
}

}  // namespace qx::proxy
