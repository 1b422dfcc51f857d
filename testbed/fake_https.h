// A fake HTTPS (or plain HTTP) backend on loopback for tests of the agent's
// HTTP clients.
//
// At construction it makes a fresh self-signed certificate authority and a
// server certificate for "localhost", 127.0.0.1 and ::1 signed by it, then
// listens on 127.0.0.1 at an ephemeral port. Clients trust it by taking
// ca_pem() as their root pool. Connections are HTTP/1.1 with keep-alive;
// bodies are framed by Content-Length or chunked encoding.
//
// Every request is recorded (method, path, query, headers, raw body, and the
// body gunzipped when it came with "Content-Encoding: gzip"). Answers come
// from a queue of scripted responses (status, headers, body, delay, or a
// dropped connection); when the queue is empty the default response (200 with
// an empty body) is used, or the handler when one is set. All methods are
// thread-safe; the destructor stops the server and joins its threads.
#ifndef QX_TESTBED_FAKE_HTTPS_H_
#define QX_TESTBED_FAKE_HTTPS_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qx::testbed {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;   // after "?", without it; empty when none
  HeaderList headers;  // in the order received
  std::string raw_body;
  std::string body;  // raw_body gunzipped when Content-Encoding is gzip
  bool gunzip_ok = true;

  // The first value of the header `name` (case-insensitive), "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct ScriptedResponse {
  int status = 200;
  std::string reason;  // empty: the standard reason phrase
  HeaderList headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // before the answer is written
  bool drop = false;                   // close the connection without answering
};

// Shorthand for the common answers; set delay/drop on the result as needed.
ScriptedResponse Respond(int status, std::string body = "", HeaderList headers = {});

class FakeHttps {
 public:
  struct Options {
    bool tls = true;
  };
  FakeHttps() : FakeHttps(Options{}) {}
  explicit FakeHttps(Options options);
  FakeHttps(const FakeHttps&) = delete;
  FakeHttps& operator=(const FakeHttps&) = delete;
  ~FakeHttps();

  int port() const { return port_; }
  // "https://127.0.0.1:PORT" (or http:// without TLS), no trailing slash.
  std::string url() const;
  // The same with host "localhost".
  std::string localhost_url() const;
  // PEM of the certificate authority that signed the server certificate.
  const std::string& ca_pem() const { return ca_pem_; }

  // Answers the next request with `r` (in order of calls).
  void Enqueue(ScriptedResponse r);
  // The answer when nothing is queued and no handler is set.
  void SetDefault(ScriptedResponse r);
  // Computes answers when nothing is queued.
  void SetHandler(std::function<ScriptedResponse(const RecordedRequest&)> handler);

  std::vector<RecordedRequest> requests() const;
  size_t request_count() const;
  // Waits until at least n requests were recorded.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void ClearRequests();
  // Number of TCP connections accepted so far.
  int connections() const;

 private:
  struct Tls;
  void AcceptLoop();
  void Serve(int fd);
  ScriptedResponse Answer(const RecordedRequest& req);

  Options options_;
  std::unique_ptr<Tls> tls_;
  std::string ca_pem_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<int> conn_fds_;
  std::vector<std::thread> workers_;
  std::deque<ScriptedResponse> queue_;
  ScriptedResponse default_;
  std::function<ScriptedResponse(const RecordedRequest&)> handler_;
  std::vector<RecordedRequest> requests_;
  int connections_ = 0;
};

// gzip helpers for tests and fakes. Gunzip returns false when the input is
// not a complete gzip stream; *out then holds what could be inflated.
std::string Gzip(std::string_view data);
bool Gunzip(std::string_view data, std::string* out);

}  // namespace qx::testbed

#endif  // QX_TESTBED_FAKE_HTTPS_H_
