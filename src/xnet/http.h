// The HTTP client every HTTPS exchange of the agent goes through (libcurl
// underneath).
//
// A Transport holds how connections are made: proxy choice (none, one fixed
// HTTP/HTTPS proxy, or the environment's with its exclusion list), the
// dialer (xnet::Dial with the dial time-out, or a proxy dialer such as
// SOCKS5 through which every connection is made), TLS settings (own root
// pool, or no verification at all) and time-outs, plus a pool of idle
// connections. Transports are immutable once shared; the process-wide
// default one is replaced as a whole (SetDefaultTransport).
//
// A Client adds the whole-exchange time-out and the redirect policy. A
// client without a transport uses the default transport current when each
// request is made. Do never retries; every failure comes back as an error
// reading `Method "url": reason`, with user information removed from the
// URL. Bodies are read whole before Do returns; gzip answers (asked for
// with "Accept-Encoding: gzip" unless the request names an encoding) come
// back decompressed, without their Content-Encoding and Content-Length. All functions are safe to
// call from any task.
//
// Time-outs: the dial time-out bounds each connect (our own dial, plugged
// into libcurl's socket hooks); the TLS-handshake, response-header and
// whole-exchange time-outs are checked in libcurl's progress callback,
// which runs at least once a second; the idle time-out is the longest a
// pooled connection is kept for reuse.
#ifndef QX_XNET_HTTP_H_
#define QX_XNET_HTTP_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/duration.h"
#include "rt/error.h"
#include "xnet/proxy/proxy.h"

namespace qx::xnet {

// Equality of ASCII texts without regard to case, as header names compare.
bool EqualFold(std::string_view a, std::string_view b);

// Header fields in order; names compare without regard to case.
class Header {
 public:
  void Add(std::string name, std::string value);
  // Replaces every field of that name.
  void Set(std::string name, std::string value);
  // The first value, "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Header header;
  std::string body;
};

struct Response {
  std::string status;  // "200 OK"
  int status_code = 0;
  Header header;
  std::string body;
  int64_t content_length = -1;  // as declared; -1 when unknown
  bool body_closed = false;     // the body was dropped unread
  // Set when the body could not be read whole (a gzip answer cut short
  // reads "unexpected EOF"); body then holds what was read.
  rt::Error body_error;
};

struct TLSConfig {
  bool insecure_skip_verify = false;
  // PEM text of the root certificates; nullopt: the system's roots.
  std::optional<std::string> root_cas;
};

enum class ProxyKind { kNone, kFixed, kEnvironment };

class ConnPool;
// A fresh pool of idle connections for a transport.
std::shared_ptr<ConnPool> NewConnPool();

struct Transport {
  ProxyKind proxy = ProxyKind::kEnvironment;
  std::string proxy_url;  // kFixed: "http://..." or "https://..."
  // When set, every connection is dialled through it (to the first hop's
  // host name and port); otherwise xnet::Dial with dial_timeout.
  std::shared_ptr<proxy::Dialer> dialer;
  rt::Duration dial_timeout = std::chrono::seconds(30);
  rt::Duration response_header_timeout{0};  // 0: none
  rt::Duration tls_handshake_timeout = std::chrono::seconds(10);
  rt::Duration idle_conn_timeout = std::chrono::seconds(90);
  std::optional<TLSConfig> tls;
  // Log a request that the client abandons on its time-out (the agent's
  // own transport does; the initial one does not).
  bool log_cancel = false;
  std::shared_ptr<ConnPool> pool;  // made on first use when empty
};

struct Client {
  std::shared_ptr<const Transport> transport;  // null: DefaultTransport() per request
  rt::Duration timeout{0};                     // whole exchange; 0: none
  // Called with the redirect target when a response asks to follow one; its
  // error fails the exchange. Without a hook, redirects are returned as
  // ordinary responses.
  std::function<rt::Error(const Request& next)> check_redirect;
};

struct Exchange {
  std::optional<Response> response;
  rt::Error error;
};

// Checks method, header fields and URL as making a request does (a header
// value holding CR, LF or NUL is refused, whatever its source); the error is
// returned as is by callers that build requests.
rt::Error ValidateRequest(const Request& req);

Exchange Do(const Client& client, const Request& req);

std::shared_ptr<const Transport> DefaultTransport();
void SetDefaultTransport(std::shared_ptr<const Transport> t);
Client DefaultClient();
void SetDefaultClient(Client c);

}  // namespace qx::xnet

#endif  // QX_XNET_HTTP_H_
