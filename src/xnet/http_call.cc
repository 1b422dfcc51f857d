/*
 * Supplies the callbacks libcurl runs inside curl_easy_perform, with one Call as their shared
 * state. The socket hook makes the connection and records when; the header and body hooks fill the
 * response; the progress hook compares the clock with the recorded times and aborts when a limit
 * is passed. An rt::Error cannot travel through libcurl, so a hook leaves it in dial_error or
 * abort_error and returns a failing code, which Do maps back.
 */
#include "xnet/http_call.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdlib>

#include "log/log.h"
#include "rt/fmt.h"
#include "xnet/url.h"

namespace qx::xnet::http_internal {

// Returning a count other than the one offered would abort the transfer.
size_t OnBody(char* p, size_t size, size_t n, void* user) {
  static_cast<Call*>(user)->response.body.append(p, size * n);
  return size * n;
}

size_t OnHeader(char* p, size_t size, size_t n, void* user) {
  auto* call = static_cast<Call*>(user);
  std::string_view line(p, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line (after 1xx answers or a proxy's CONNECT answer)
    // starts the response afresh.
    call->response.header = Header();
    // "HTTP/1.1 200 OK" gives the status "200 OK" and the code 200.
    size_t sp = line.find(' ');
    std::string_view status = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
    call->response.status = std::string(status);
    call->response.status_code = std::atoi(std::string(status.substr(0, 3)).c_str());
    call->got_status = true;
    return size * n;
  }
  size_t colon = line.find(':');
  // The blank line that ends the header block has no colon and adds nothing.
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    call->response.header.Add(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

curl_socket_t OnOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* call = static_cast<Call*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  std::optional<Deadline> ctx;
  // Dial blocks inside this callback, where OnProgress cannot run, so it is given the overall
  // deadline itself.
  if (call->timeouts.whole.count() > 0) ctx = call->start + call->timeouts.whole;
  rt::Result<std::unique_ptr<Conn>> conn = rt::Error();
  if (call->transport->dialer) {
    conn = call->transport->dialer->Dial("tcp", call->first_hop);
  } else {
    char ip[64] = "";
    uint16_t port = 0;
    if (address->family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(&address->addr);
      inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
      port = ntohs(a->sin_port);
    } else if (address->family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(&address->addr);
      inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
      port = ntohs(a->sin6_port);
    } else {
      return CURL_SOCKET_BAD;
    }
    conn = Dial(ctx, "tcp", JoinNetAddr(ip, std::to_string(port)), call->transport->dial_timeout,
                rt::Duration(0));
  }
  if (!conn.ok()) {
    call->dial_error = conn.error();
    return CURL_SOCKET_BAD;
  }
  // libcurl may try several addresses; a success clears the failure of an earlier one so that Do
  // does not report it.
  call->dial_error = rt::Error();
  // Stays unset for a reused connection, which skips this hook and needs no new handshake.
  call->connected = Clock::now();
  // Release gives up the descriptor, which libcurl then owns and closes.
  return (*conn)->Release();
}

int OnSockOpt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

// A nonzero result makes curl_easy_perform stop, so abort_error is set before each such return.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto* call = static_cast<Call*>(user);
  Clock::time_point now = Clock::now();
  if (call->timeouts.whole.count() > 0 && now - call->start >= call->timeouts.whole) {
    call->abort_error = rt::Error::WithCode(
        rt::Error::New(call->got_status ? "context deadline exceeded (Client.Timeout or context "
                                          "cancellation while reading body)"
                                        : "context deadline exceeded (Client.Timeout exceeded "
                                          "while awaiting headers)"),
        std::string(kTimeoutCode));
    call->cancelled = true;
    call->cancel_start = now;
    if (call->transport->log_cancel) {
      log::Warnf("Cancelling request with uri %q", call->request_uri);
    }
    return 1;
  }
  // Once a status line is in, the overall limit alone still applies.
  if (call->got_status) return 0;
  // Stays 0 until the TLS handshake is complete.
  curl_off_t app_connect = 0;
  curl_easy_getinfo(call->handle, CURLINFO_APPCONNECT_TIME_T, &app_connect);
  // Only new connections (dialled by us) go through a handshake.
  if (call->https && call->connected && app_connect == 0 && call->timeouts.tls.count() > 0 &&
      now - *call->connected >= call->timeouts.tls) {
    call->abort_error = rt::Error::WithCode(rt::Error::New("net/http: TLS handshake timeout"),
                                            std::string(kTimeoutCode));
    return 1;
  }
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(call->handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  // Without a body both counts are 0 and the request counts as sent once pretransfer is set; with
  // 200 bytes, ulnow has to reach 200. If that is seen at second 4 and the header limit is 10
  // seconds, the first call from second 14 on aborts.
  if (!call->sent && pretransfer > 0 && ulnow >= ultotal) call->sent = now;
  if (call->sent && call->timeouts.header.count() > 0 &&
      now - *call->sent >= call->timeouts.header) {
    call->abort_error = rt::Error::WithCode(
        rt::Error::New("net/http: timeout awaiting response headers"), std::string(kTimeoutCode));
    return 1;
  }
  return 0;
}

}  // namespace qx::xnet::http_internal
