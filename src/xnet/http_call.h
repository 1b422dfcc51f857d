// Internal to the HTTP client: one exchange's state as libcurl's callbacks
// see it, and the callbacks themselves.
#ifndef QX_XNET_HTTP_CALL_H_
#define QX_XNET_HTTP_CALL_H_

#include <curl/curl.h>

#include <array>
#include <mutex>
#include <optional>
#include <string>

#include "rt/error.h"
#include "xnet/conn.h"
#include "xnet/http.h"

namespace qx::xnet {

// Idle connections kept by libcurl, shared by every request of a transport.
class ConnPool {
 public:
  ConnPool() {
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~ConnPool() { curl_share_cleanup(share_); }
  CURLSH* share() const { return share_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<ConnPool*>(self)->mu_[data % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<ConnPool*>(self)->mu_[data % kLocks].unlock();
  }
  static constexpr int kLocks = 8;
  CURLSH* share_;
  std::array<std::mutex, kLocks> mu_;
};

namespace http_internal {

struct Timeouts {
  rt::Duration whole{0};
  rt::Duration tls{0};
  rt::Duration header{0};
};

// Everything one exchange shares with libcurl's callbacks.
struct Call {
  CURL* handle = nullptr;
  const Transport* transport = nullptr;
  std::string first_hop;  // "host:port" the dialer is asked for
  Clock::time_point start;
  Timeouts timeouts;
  bool https = false;

  Response response;
  bool got_status = false;
  rt::Error dial_error;
  rt::Error abort_error;
  bool cancelled = false;  // by the whole-exchange time-out
  Clock::time_point cancel_start;
  std::optional<Clock::time_point> connected;
  std::optional<Clock::time_point> sent;
  std::string request_uri;
};

size_t OnBody(char* p, size_t size, size_t n, void* user);
size_t OnHeader(char* p, size_t size, size_t n, void* user);
// Dials the connection itself (or through the transport's proxy dialer)
// and hands libcurl the connected socket.
curl_socket_t OnOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address);
int OnSockOpt(void* user, curl_socket_t fd, curlsocktype purpose);
// Enforces the time-outs libcurl has no option for.
int OnProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
               curl_off_t ulnow);

}  // namespace http_internal
}  // namespace qx::xnet

#endif  // QX_XNET_HTTP_CALL_H_
