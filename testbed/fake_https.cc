#include "testbed/fake_https.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace qx::testbed {
namespace {

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error("fake_https: " + what); }

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 299:
      return "";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) Fail("extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("qx test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509* iss = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(iss));
  if (issuer == nullptr) {
    AddExt(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExt(cert.get(), iss, NID_subject_key_identifier, "hash");
  } else {
    AddExt(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert.get(), iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExt(cert.get(), iss, NID_ext_key_usage, "serverAuth");
    AddExt(cert.get(), iss, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    AddExt(cert.get(), iss, NID_authority_key_identifier, "keyid:always");
  }
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) Fail("sign");
  return cert;
}

std::string ToPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

// Reads and writes one connection, through TLS or not.
struct Stream {
  int fd;
  SSL* ssl;
  // 0 on end of stream or error.
  ssize_t Read(char* buf, size_t n) {
    if (ssl != nullptr) {
      int r = SSL_read(ssl, buf, static_cast<int>(n));
      return r > 0 ? r : 0;
    }
    ssize_t r = ::recv(fd, buf, n, 0);
    return r > 0 ? r : 0;
  }
  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t w;
      if (ssl != nullptr) {
        int r = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
        w = r > 0 ? r : -1;
      } else {
        w = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      }
      if (w <= 0) return false;
      data.remove_prefix(static_cast<size_t>(w));
    }
    return true;
  }
};

// Buffered reader of HTTP/1.1 messages.
class Reader {
 public:
  explicit Reader(Stream* s) : s_(s) {}
  bool Line(std::string* out) {
    for (;;) {
      size_t at = buf_.find("\r\n");
      if (at != std::string::npos) {
        *out = buf_.substr(0, at);
        buf_.erase(0, at + 2);
        return true;
      }
      if (!Fill()) return false;
    }
  }
  bool Exactly(size_t n, std::string* out) {
    while (buf_.size() < n) {
      if (!Fill()) return false;
    }
    out->append(buf_, 0, n);
    buf_.erase(0, n);
    return true;
  }

 private:
  bool Fill() {
    char chunk[16384];
    ssize_t n = s_->Read(chunk, sizeof chunk);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  Stream* s_;
  std::string buf_;
};

bool ReadRequest(Reader& r, RecordedRequest* req) {
  std::string line;
  do {
    if (!r.Line(&line)) return false;
  } while (line.empty());
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  req->method = line.substr(0, sp1);
  req->target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = req->target.find('?');
  req->path = req->target.substr(0, q);
  req->query = q == std::string::npos ? "" : req->target.substr(q + 1);
  for (;;) {
    if (!r.Line(&line)) return false;
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    req->headers.emplace_back(line.substr(0, colon), value);
  }
  if (EqualFold(req->Header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      if (!r.Line(&line)) return false;
      size_t size = std::stoul(line, nullptr, 16);
      if (size == 0) {
        while (r.Line(&line) && !line.empty()) {
        }
        break;
      }
      if (!r.Exactly(size, &req->raw_body) || !r.Line(&line)) return false;
    }
  } else if (std::string cl = req->Header("Content-Length"); !cl.empty()) {
    if (!r.Exactly(std::stoul(cl), &req->raw_body)) return false;
  }
  if (EqualFold(req->Header("Content-Encoding"), "gzip")) {
    req->gunzip_ok = Gunzip(req->raw_body, &req->body);
  } else {
    req->body = req->raw_body;
  }
  return true;
}

}  // namespace

ScriptedResponse Respond(int status, std::string body, HeaderList headers) {
  ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.first, name)) return true;
  }
  return false;
}

struct FakeHttps::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

FakeHttps::FakeHttps(Options options) : options_(options) {
  if (options_.tls) {
    PKey ca_key(EVP_EC_gen("P-256"));
    PKey key(EVP_EC_gen("P-256"));
    if (!ca_key || !key) Fail("key generation");
    Cert ca = MakeCert(ca_key.get(), "qx test CA", nullptr, ca_key.get(), 1);
    Cert leaf = MakeCert(key.get(), "localhost", ca.get(), ca_key.get(), 2);
    ca_pem_ = ToPem(ca.get());
    tls_ = std::make_unique<Tls>();
    tls_->ctx = SSL_CTX_new(TLS_server_method());
    if (tls_->ctx == nullptr || SSL_CTX_use_certificate(tls_->ctx, leaf.get()) != 1 ||
        SSL_CTX_use_PrivateKey(tls_->ctx, key.get()) != 1) {
      Fail("TLS context");
    }
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    Fail("listen");
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeHttps::~FakeHttps() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
    for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> l(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

std::string FakeHttps::url() const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string FakeHttps::localhost_url() const {
  return std::string(options_.tls ? "https" : "http") + "://localhost:" + std::to_string(port_);
}

void FakeHttps::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard<std::mutex> l(mu_);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++connections_;
    conn_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void FakeHttps::Serve(int fd) {
  // TLS writes to a peer that went away raise SIGPIPE in the writing thread;
  // a test process must not die of it.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL* ssl = nullptr;
  bool ok = true;
  if (tls_) {
    ssl = SSL_new(tls_->ctx);
    SSL_set_fd(ssl, fd);
    ok = SSL_accept(ssl) == 1;
  }
  Stream stream{fd, ssl};
  Reader reader(&stream);
  while (ok) {
    RecordedRequest req;
    bool got;
    try {
      got = ReadRequest(reader, &req);
    } catch (const std::exception&) {
      got = false;  // a malformed length: drop the connection
    }
    if (!got) break;
    ScriptedResponse resp = Answer(req);
    if (resp.delay.count() > 0) {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait_for(l, resp.delay, [this] { return stopping_; });
      if (stopping_) break;
    }
    if (resp.drop) break;
    std::string reason = resp.reason.empty() ? Reason(resp.status) : resp.reason;
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + reason + "\r\n";
    bool has_length = false;
    for (const auto& [k, v] : resp.headers) {
      out += k + ": " + v + "\r\n";
      if (EqualFold(k, "Content-Length")) has_length = true;
    }
    if (!has_length) out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
    out += "\r\n";
    if (req.method != "HEAD") out += resp.body;
    if (!stream.WriteAll(out)) break;
  }
  if (ssl != nullptr) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  std::lock_guard<std::mutex> l(mu_);
  conn_fds_.erase(std::remove(conn_fds_.begin(), conn_fds_.end(), fd), conn_fds_.end());
  ::close(fd);
}

ScriptedResponse FakeHttps::Answer(const RecordedRequest& req) {
  std::function<ScriptedResponse(const RecordedRequest&)> handler;
  ScriptedResponse resp;
  {
    std::lock_guard<std::mutex> l(mu_);
    requests_.push_back(req);
    cv_.notify_all();
    if (!queue_.empty()) {
      resp = std::move(queue_.front());
      queue_.pop_front();
      return resp;
    }
    if (!handler_) return default_;
    handler = handler_;
  }
  return handler(req);
}

void FakeHttps::Enqueue(ScriptedResponse r) {
  std::lock_guard<std::mutex> l(mu_);
  queue_.push_back(std::move(r));
}

void FakeHttps::SetDefault(ScriptedResponse r) {
  std::lock_guard<std::mutex> l(mu_);
  default_ = std::move(r);
}

void FakeHttps::SetHandler(std::function<ScriptedResponse(const RecordedRequest&)> handler) {
  std::lock_guard<std::mutex> l(mu_);
  handler_ = std::move(handler);
}

std::vector<RecordedRequest> FakeHttps::requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

size_t FakeHttps::request_count() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_.size();
}

bool FakeHttps::WaitForRequests(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [&] { return requests_.size() >= n; });
}

void FakeHttps::ClearRequests() {
  std::lock_guard<std::mutex> l(mu_);
  requests_.clear();
}

int FakeHttps::connections() const {
  std::lock_guard<std::mutex> l(mu_);
  return connections_;
}

std::string Gzip(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    Fail("deflateInit2");
  }
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

bool Gunzip(std::string_view data, std::string* out) {
  out->clear();
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out->append(buf, sizeof buf - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END;
}

}  // namespace qx::testbed
