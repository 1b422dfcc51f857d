/*
 * Performs one HTTP exchange per call on a fresh libcurl handle, with connections reused through a
 * pool. Do checks the request, picks transport and proxy, sets up the handle, and blocks in
 * curl_easy_perform while the http_internal callbacks fill a Call on its stack with the response,
 * the times reached and the reason for an abort. It then turns the outcome into an Exchange,
 * unpacks gzip it asked for itself and consults the redirect hook. The default transport and
 * client are process-wide slots behind one mutex, handed out as copies.
 */
#include "xnet/http.h"

#include <curl/curl.h>

#include <cctype>
#include <mutex>

#include "log/log.h"
#include "rt/fmt.h"
#include "xnet/addr.h"
#include "xnet/conn.h"
#include "xnet/env_proxy.h"
#include "xnet/gzip.h"
#include "xnet/http_call.h"
#include "xnet/url.h"

namespace qx::xnet {
namespace {

// curl_global_init has to finish before other libcurl calls; call_once makes concurrent first
// callers wait for it.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::mutex defaults_mu;
std::shared_ptr<const Transport>& TransportSlot() {
  static auto* t = new std::shared_ptr<const Transport>(std::make_shared<Transport>());
  return *t;
}
Client& ClientSlot() {
  static auto* c = new Client();
  return *c;
}
std::mutex pool_mu;

// "Post", "Get": the operation name in exchange errors.
std::string OpName(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) {
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  }
  return op;
}

rt::Error URLError(std::string_view method, std::string_view url, const rt::Error& err) {
  return rt::Error::WithCause(
      OpName(method) + " " + rt::Quote(Redacted(url)) + ": " + err.message(), err);
}

struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::shared_ptr<ConnPool> PoolOf(const Transport& t) {
  if (t.pool) return t.pool;
  // Transports made without a pool share one per process.
  std::lock_guard<std::mutex> l(pool_mu);
  static auto* shared = new std::shared_ptr<ConnPool>(NewConnPool());
  return *shared;
}

bool IsRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

void SetTLS(CURL* h, const Transport& t, bool for_proxy) {
  if (!t.tls) return;
  // Peer and host checks are separate libcurl options: the first covers the certificate chain, the
  // second the name in it, so skipping verification has to clear both.
  if (t.tls->insecure_skip_verify) {
    curl_easy_setopt(h, for_proxy ? CURLOPT_PROXY_SSL_VERIFYPEER : CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, for_proxy ? CURLOPT_PROXY_SSL_VERIFYHOST : CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (t.tls->root_cas) {
    // CURL_BLOB_COPY makes libcurl take its own copy, since blob is gone when this block ends.
    curl_blob blob{const_cast<char*>(t.tls->root_cas->data()), t.tls->root_cas->size(),
                   CURL_BLOB_COPY};
    // The pool replaces the system's roots, the directory as well as the file.
    curl_easy_setopt(h, for_proxy ? CURLOPT_PROXY_CAINFO_BLOB : CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(h, for_proxy ? CURLOPT_PROXY_CAPATH : CURLOPT_CAPATH, nullptr);
  }
}

std::string DefaultPort(const URL& u) {
  std::string port = u.Port();
  if (!port.empty()) return port;
  return u.scheme == "https" ? "443" : "80";
}

}  // namespace

std::shared_ptr<ConnPool> NewConnPool() {
  GlobalInit();
  return std::make_shared<ConnPool>();
}

rt::Error ValidateRequest(const Request& req) {
  if (req.method.empty() ||
      req.method.find_first_of(" \t\r\n()<>@,;:\\\"/[]?={}") != std::string::npos) {
    return rt::Error::New("net/http: invalid method " + rt::Quote(req.method));
  }
  for (const auto& [k, v] : req.header.fields()) {
    // A CR or LF would end the field and start another of the caller's
    // choosing; a NUL would cut it short.
    if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return rt::Error::New("net/http: invalid header field value for " + rt::Quote(k));
    }
    // The explicit length keeps the NUL inside the set; a plain literal would end there.
    if (k.empty() || k.find_first_of(std::string_view(" \t\r\n\0:", 6)) != std::string::npos) {
      return rt::Error::New("net/http: invalid header field name " + rt::Quote(k));
    }
  }
  auto u = ParseURL(req.url);
  return u.ok() ? rt::Error() : u.error();
}

Exchange Do(const Client& client, const Request& req) {
  GlobalInit();
  Exchange ex;
  auto fail = [&](const rt::Error& err) {
    ex.error = URLError(req.method, req.url, err);
    return ex;
  };
  auto target = ParseURL(req.url);
  if (!target.ok()) {
    ex.error = target.error();
    return ex;
  }
  if (target->scheme != "http" && target->scheme != "https") {
    return fail(rt::Error::New("unsupported protocol scheme " + rt::Quote(target->scheme)));
  }
  if (target->host.empty()) return fail(rt::Error::New("http: no Host in request URL"));
  if (rt::Error err = ValidateRequest(req)) return fail(err);
  // Holds the transport for the whole exchange: call keeps a bare pointer to it, and
  // SetDefaultTransport may replace the default meanwhile.
  std::shared_ptr<const Transport> transport =
      client.transport ? client.transport : DefaultTransport();

  http_internal::Call call;
  call.transport = transport.get();
  // The whole-exchange limit runs from here, so dialling and the handshake count against it.
  call.start = Clock::now();
  call.timeouts = {client.timeout, transport->tls_handshake_timeout,
                   transport->response_header_timeout};
  call.https = target->scheme == "https";
  call.request_uri = target->RequestURI();

  // The proxy of this request, if any.
  std::optional<URL> proxy_url;
  if (transport->proxy == ProxyKind::kFixed) {
    auto u = ParseURL(transport->proxy_url);
    if (!u.ok()) return fail(u.error());
    proxy_url = *u;
  } else if (transport->proxy == ProxyKind::kEnvironment) {
    auto p = ProxyForURL(EnvProxyFromEnvironment(), *target);
    if (!p.ok()) return fail(p.error());
    proxy_url = *p;
  }
  // The host to connect to first: for an https request to h, a proxy p on port 3128 gives p:3128,
  // a direct request h:443.
  const URL& hop = proxy_url ? *proxy_url : *target;
  call.first_hop = JoinNetAddr(hop.Hostname(), DefaultPort(hop));

  std::unique_ptr<CURL, CurlFree> h(curl_easy_init());
  if (!h) return fail(rt::Error::New("cannot make an HTTP handle"));
  call.handle = h.get();
  CURL* c = h.get();
  char errbuf[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals for time-outs, which would disturb other threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SHARE, PoolOf(*transport)->share());
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(
      c, CURLOPT_MAXAGE_CONN,
      static_cast<long>(
          std::chrono::duration_cast<std::chrono::seconds>(transport->idle_conn_timeout).count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, http_internal::OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &call);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, http_internal::OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &call);
  // A CONNECT answer reaching OnHeader would set got_status, and OnProgress would then stop
  // watching the handshake and header time-outs.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // This hook returns a socket that is already connected, and OnSockOpt tells libcurl so; the two
  // have to be set together, or libcurl would try to connect it again.
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, http_internal::OnOpenSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &call);
  curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, http_internal::OnSockOpt);
  curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, &call);
  // Progress calls are off by default; without them OnProgress would not run and its time-outs
  // would not fire.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, http_internal::OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &call);
  // Proxies are chosen here, never from libcurl's own reading of the
  // environment.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  std::string proxy_text = proxy_url ? proxy_url->String() : "";
  curl_easy_setopt(c, CURLOPT_PROXY, proxy_text.c_str());
  SetTLS(c, *transport, false);
  if (proxy_url && proxy_url->scheme == "https") SetTLS(c, *transport, true);

  // A proxy dialer reaches the first hop by name (a SOCKS proxy resolves
  // it); libcurl must not look the name up itself.
  std::unique_ptr<curl_slist, SlistFree> resolve;
  if (transport->dialer && GetIP(hop.Hostname()).empty()) {
    // The loopback address merely satisfies libcurl's lookup; with a dialer set, OnOpenSocket
    // ignores it and dials first_hop.
    std::string entry = hop.Hostname() + ":" + DefaultPort(hop) + ":127.0.0.1";
    resolve.reset(curl_slist_append(nullptr, entry.c_str()));
    curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
  }

  if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET" && req.body.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl does not copy the body, so req has to stay unchanged until the transfer ends; the
    // explicit size lets it hold NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    // Replaces the word POST, so a PUT, a DELETE or a GET with a body keeps its own method.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  curl_slist* list = nullptr;
  for (const auto& [k, v] : req.header.fields()) {
    // libcurl reads "Name;" as a field to send with no value, whereas "Name:" would remove it.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    list = curl_slist_append(list, line.c_str());
  }
  // Remembers who asked: gzip requested by the caller's own Accept-Encoding is returned still
  // compressed.
  bool asked_gzip = !req.header.Has("Accept-Encoding") && req.method != "HEAD";
  if (asked_gzip) list = curl_slist_append(list, "Accept-Encoding: gzip");
  // No header libcurl would add on its own beyond what the platform sends.
  list = curl_slist_append(list, "Expect:");
  // A name with nothing after the colon drops libcurl's default, such as the form type it gives to
  // posts, so this is done only when the caller set no such field.
  if (!req.header.Has("Accept")) list = curl_slist_append(list, "Accept:");
  if (!req.header.Has("Content-Type")) list = curl_slist_append(list, "Content-Type:");
  std::unique_ptr<curl_slist, SlistFree> headers(list);
  // libcurl keeps the pointer rather than a copy; headers owns the list until Do returns.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

  CURLcode rc = curl_easy_perform(c);
  if (call.cancelled && transport->log_cancel) {
    log::Warnf("Request with uri %q successfully cancelled after %v", call.request_uri,
               Clock::now() - call.cancel_start);
  }
  if (rc != CURLE_OK) {
    // An abort from OnProgress arrives here as a general callback error, so the reason it stored
    // comes first. A dial error counts only when connecting is what failed.
    if (call.abort_error) return fail(call.abort_error);
    if (call.dial_error && rc == CURLE_COULDNT_CONNECT) return fail(call.dial_error);
    std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    rt::Error err = rt::Error::New(Redacted(text));
    if (rc == CURLE_OPERATION_TIMEDOUT) err = rt::Error::WithCode(err, std::string(kTimeoutCode));
    return fail(err);
  }
  Response& resp = call.response;
  // Fewer than 19 digits keep std::stoll in range: the largest accepted value, eighteen nines, is
  // below 2^63.
  if (std::string cl = resp.header.Get("Content-Length");
      !cl.empty() && cl.find_first_not_of("0123456789") == std::string::npos && cl.size() < 19) {
    resp.content_length = std::stoll(cl);
  }
  // A compressed answer is handed on decompressed, so its declared length
  // no longer applies.
  if (asked_gzip && EqualFold(resp.header.Get("Content-Encoding"), "gzip")) {
    std::string plain;
    // A failed unpacking is recorded in the response; the exchange itself still succeeds, with its
    // status and what was inflated.
    resp.body_error = Gunzip(resp.body, &plain);
    resp.body = std::move(plain);
    resp.content_length = -1;
    Header kept;
    for (const auto& [k, v] : resp.header.fields()) {
      if (!EqualFold(k, "Content-Encoding") && !EqualFold(k, "Content-Length")) kept.Add(k, v);
    }
    resp.header = std::move(kept);
  }

  if (IsRedirect(resp.status_code) && client.check_redirect) {
    std::string loc = resp.header.Get("Location");
    if (!loc.empty()) {
      Request next;
      // A POST answered with 302 becomes a GET, with 307 it stays a POST. This request is built
      // for the hook and is not sent here.
      next.method = resp.status_code == 307 || resp.status_code == 308 || req.method == "HEAD"
                        ? req.method
                        : "GET";
      next.url = loc;
      // On refusal the caller gets both the error and the response, its body emptied.
      if (rt::Error err = client.check_redirect(next)) {
        resp.body.clear();
        resp.body_closed = true;
        ex.response = std::move(resp);
        ex.error = URLError(req.method, loc, err);
        return ex;
      }
    }
  }
  ex.response = std::move(resp);
  return ex;
}

std::shared_ptr<const Transport> DefaultTransport() {
  std::lock_guard<std::mutex> l(defaults_mu);
  return TransportSlot();
}

void SetDefaultTransport(std::shared_ptr<const Transport> t) {
  std::lock_guard<std::mutex> l(defaults_mu);
  TransportSlot() = std::move(t);
}

// Returns a copy, so a later SetDefaultClient leaves requests in progress alone.
Client DefaultClient() {
  std::lock_guard<std::mutex> l(defaults_mu);
  return ClientSlot();
}

void SetDefaultClient(Client c) {
  std::lock_guard<std::mutex> l(defaults_mu);
  ClientSlot() = std::move(c);
}

}  // namespace qx::xnet
