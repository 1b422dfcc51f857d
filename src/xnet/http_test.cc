#include "xnet/http.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "log/log.h"
#include "testbed/child.h"
#include "testbed/fake_https.h"
#include "testbed/log_lines.h"
#include "testbed/proxies.h"
#include "xnet/env_proxy.h"

namespace qx::xnet {
namespace {

using testbed::FakeHttps;
using testbed::Respond;
using ::testing::HasSubstr;

using Lines = testbed::LogLines;

std::shared_ptr<Transport> Trusting(const FakeHttps& srv) {
  auto t = std::make_shared<Transport>();
  t->proxy = ProxyKind::kNone;
  t->tls = TLSConfig{};
  t->tls->root_cas = srv.ca_pem();
  t->pool = NewConnPool();
  return t;
}

Request Post(const std::string& url, std::string body) {
  Request r;
  r.method = "POST";
  r.url = url;
  r.header.Add("Content-Type", "application/json");
  r.header.Add("X-Agent", "qx");
  r.body = std::move(body);
  return r;
}

TEST(HTTPTest, ExchangeOverTLSReusesTheConnection) {
  FakeHttps srv;
  srv.Enqueue(Respond(201, "made", {{"X-Qx-Meta-Credential-Type", "api"}}));
  Client c;
  c.transport = Trusting(srv);
  Exchange ex = Do(c, Post(srv.url() + "/v2/x?a=1", "{}"));
  ASSERT_FALSE(ex.error) << ex.error.message();
  ASSERT_TRUE(ex.response);
  EXPECT_EQ(ex.response->status, "201 Created");
  EXPECT_EQ(ex.response->status_code, 201);
  EXPECT_EQ(ex.response->body, "made");
  EXPECT_EQ(ex.response->content_length, 4);
  EXPECT_EQ(ex.response->header.Get("x-qx-meta-credential-type"), "api");

  Request get;
  get.url = srv.localhost_url() + "/v2/y";
  get.body = "{}";
  ex = Do(c, get);
  ASSERT_FALSE(ex.error) << ex.error.message();
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v2/x?a=1");
  EXPECT_EQ(reqs[0].body, "{}");
  EXPECT_EQ(reqs[0].Header("X-Agent"), "qx");
  EXPECT_EQ(reqs[0].Header("Accept-Encoding"), "gzip");
  EXPECT_FALSE(reqs[0].HasHeader("Expect"));
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].body, "{}");  // reads carry a body too
  Do(c, Post(srv.url() + "/v2/z", "{}"));
  EXPECT_EQ(srv.connections(), 2);  // one per host name, reused for the third request
}

TEST(HTTPTest, RedirectsAreRefusedByTheHookWithoutASecondRequest) {
  FakeHttps srv;
  srv.SetDefault(Respond(302, "", {{"Location", "https://user:pw@elsewhere.example/next"}}));
  Client c;
  c.transport = Trusting(srv);
  c.check_redirect = [](const Request& next) {
    EXPECT_EQ(next.method, "GET");
    return rt::Error::New("no redirects here");
  };
  Exchange ex = Do(c, Post(srv.url() + "/v2/events", "{}"));
  ASSERT_TRUE(ex.error);
  EXPECT_EQ(ex.error.message(), "Post \"https://elsewhere.example/next\": no redirects here");
  ASSERT_TRUE(ex.response);
  EXPECT_EQ(ex.response->status_code, 302);
  EXPECT_EQ(srv.request_count(), 1u);

  c.check_redirect = nullptr;
  ex = Do(c, Post(srv.url() + "/v2/events", "{}"));
  EXPECT_FALSE(ex.error);
  EXPECT_EQ(ex.response->status_code, 302);
}

TEST(HTTPTest, CertificateChecks) {
  FakeHttps srv;
  Client c;
  auto system_roots = std::make_shared<Transport>();
  system_roots->proxy = ProxyKind::kNone;
  c.transport = system_roots;
  Exchange ex = Do(c, Post(srv.url() + "/", "{}"));
  ASSERT_TRUE(ex.error);
  EXPECT_THAT(ex.error.message(), HasSubstr("Post \"" + srv.url() + "/\": "));
  EXPECT_THAT(ex.error.message(), HasSubstr("certificate"));
  EXPECT_FALSE(ex.response);

  auto skip = std::make_shared<Transport>(*system_roots);
  skip->tls = TLSConfig{};
  skip->tls->insecure_skip_verify = true;
  c.transport = skip;
  ex = Do(c, Post(srv.url() + "/", "{}"));
  EXPECT_FALSE(ex.error) << ex.error.message();
}

TEST(HTTPTest, CompressedAnswersAndBadInput) {
  FakeHttps srv;
  std::string gz = testbed::Gzip("{\"a\":1}");
  srv.Enqueue(Respond(200, gz, {{"Content-Encoding", "gzip"}}));
  srv.Enqueue(Respond(200, gz.substr(0, gz.size() / 2), {{"Content-Encoding", "gzip"}}));
  Client c;
  c.transport = Trusting(srv);
  Exchange ex = Do(c, Post(srv.url() + "/", "{}"));
  ASSERT_FALSE(ex.error) << ex.error.message();
  EXPECT_EQ(ex.response->body, "{\"a\":1}");
  EXPECT_EQ(ex.response->content_length, -1);
  ex = Do(c, Post(srv.url() + "/", "{}"));
  ASSERT_FALSE(ex.error);
  EXPECT_EQ(ex.response->body_error.message(), "unexpected EOF");
  EXPECT_FALSE(ex.response->header.Has("Content-Encoding"));

  Request bad;
  bad.method = "BAD METHOD";
  bad.url = srv.url();
  EXPECT_TRUE(ValidateRequest(bad));
  bad.method = "GET";
  bad.url = "ftp://x/";
  EXPECT_EQ(Do(c, bad).error.message(), "Get \"ftp://x/\": unsupported protocol scheme \"ftp\"");
  bad.url = "http://[::1";
  EXPECT_TRUE(ValidateRequest(bad));

  // A value that would end its field never reaches the wire.
  for (std::string value :
       {std::string("a\r\nX-Evil: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    Request r = Post(srv.url() + "/", "{}");
    r.header.Add("Authorization", "Bearer " + value);
    Exchange ex = Do(c, r);
    EXPECT_EQ(ex.error.message(), "Post \"" + srv.url() +
                                      "/\": net/http: invalid header field value for "
                                      "\"Authorization\"");
  }
  EXPECT_EQ(srv.request_count(), 2u);
}

class TimeoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lines_ = std::make_shared<Lines>();
    log::SetSink(lines_);
  }
  void TearDown() override { log::SetSink(log::StderrSink()); }
  std::shared_ptr<Lines> lines_;
};

TEST_F(TimeoutTest, ResponseHeaderTimeout) {
  FakeHttps srv;
  auto slow = Respond(200, "late");
  slow.delay = std::chrono::seconds(4);
  srv.Enqueue(slow);
  auto t = Trusting(srv);
  t->response_header_timeout = std::chrono::seconds(1);
  Client c;
  c.transport = t;
  Exchange ex = Do(c, Post(srv.url() + "/", "{}"));
  ASSERT_TRUE(ex.error);
  EXPECT_EQ(ex.error.message(),
            "Post \"" + srv.url() + "/\": net/http: timeout awaiting response headers");
  EXPECT_TRUE(IsTimeout(ex.error));
}

TEST_F(TimeoutTest, WholeExchangeTimeoutCancelsAndLogs) {
  FakeHttps srv;
  auto slow = Respond(200, "late");
  slow.delay = std::chrono::seconds(4);
  srv.Enqueue(slow);
  auto t = Trusting(srv);
  t->log_cancel = true;
  Client c;
  c.transport = t;
  c.timeout = std::chrono::seconds(1);
  lines_->Take();
  Exchange ex = Do(c, Post(srv.url() + "/v2/events?x=1", "{}"));
  ASSERT_TRUE(ex.error);
  EXPECT_THAT(ex.error.message(), HasSubstr("Client.Timeout exceeded while awaiting headers"));
  auto lines = lines_->Take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("[WARN]"));
  EXPECT_THAT(lines[0], HasSubstr("Cancelling request with uri \"/v2/events?x=1\""));
  EXPECT_THAT(lines[1],
              HasSubstr("Request with uri \"/v2/events?x=1\" successfully cancelled after "));
}

TEST_F(TimeoutTest, TLSHandshakeTimeout) {
  // Accepts and then says nothing.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(lfd, 4);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  auto t = std::make_shared<Transport>();
  t->proxy = ProxyKind::kNone;
  t->tls_handshake_timeout = std::chrono::seconds(1);
  Client c;
  c.transport = t;
  Exchange ex = Do(c, Post("https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/", "{}"));
  ::close(lfd);
  ASSERT_TRUE(ex.error);
  EXPECT_THAT(ex.error.message(), HasSubstr("net/http: TLS handshake timeout"));
}

TEST(EnvProxyTest, ChoiceAndExclusions) {
  EnvProxyConfig cfg{"http://hp:3128", "hsp:3129",
                     "*.inner.lan, db.lan:443, 10.0.0.0/8, 192.168.1.1, .only.sub"};
  auto pick = [&](const std::string& url) -> std::string {
    auto u = ParseURL(url);
    EXPECT_TRUE(u.ok());
    auto p = ProxyForURL(cfg, *u);
    EXPECT_TRUE(p.ok());
    return *p ? (*p)->String() : "direct";
  };
  EXPECT_EQ(pick("https://api.example.com/v2"), "http://hsp:3129");
  EXPECT_EQ(pick("http://api.example.com/v2"), "http://hp:3128");
  EXPECT_EQ(pick("https://localhost:8443/"), "direct");
  EXPECT_EQ(pick("https://127.0.0.5/"), "direct");
  EXPECT_EQ(pick("https://[::1]:9/"), "direct");
  EXPECT_EQ(pick("https://a.inner.lan/"), "direct");
  EXPECT_EQ(pick("https://inner.lan/"), "http://hsp:3129");  // "*." covers subdomains only
  EXPECT_EQ(pick("https://DB.lan/"), "direct");
  EXPECT_EQ(pick("https://x.db.lan/"), "direct");
  EXPECT_EQ(pick("http://db.lan/"), "http://hp:3128");  // port 80 is not excluded
  EXPECT_EQ(pick("https://10.2.3.4/"), "direct");
  EXPECT_EQ(pick("https://192.168.1.1/"), "direct");
  EXPECT_EQ(pick("https://192.168.1.2/"), "http://hsp:3129");
  EXPECT_EQ(pick("https://only.sub/"), "http://hsp:3129");
  EXPECT_EQ(pick("https://a.only.sub/"), "direct");
  cfg.no_proxy = "*";
  EXPECT_EQ(pick("https://api.example.com/"), "direct");
  cfg = EnvProxyConfig{};
  EXPECT_EQ(pick("https://api.example.com/"), "direct");
}

using testbed::Tinyproxy;

TEST(ProxyHTTPTest, FixedProxyCarriesHTTPAndHTTPS) {
  Tinyproxy tp;
  FakeHttps tls_srv;
  FakeHttps plain_srv(FakeHttps::Options{.tls = false});
  auto t = Trusting(tls_srv);
  t->proxy = ProxyKind::kFixed;
  t->proxy_url = tp.url();
  Client c;
  c.transport = t;
  Exchange ex = Do(c, Post(tls_srv.url() + "/v2/events", "{}"));
  ASSERT_FALSE(ex.error) << ex.error.message();
  EXPECT_EQ(ex.response->status_code, 200);
  ex = Do(c, Post(plain_srv.url() + "/v2/hosts", "{}"));
  ASSERT_FALSE(ex.error) << ex.error.message();
  EXPECT_EQ(plain_srv.request_count(), 1u);
  std::string log = tp.Log();
  EXPECT_THAT(log, HasSubstr("CONNECT 127.0.0.1:" + std::to_string(tls_srv.port())));
  EXPECT_THAT(log, HasSubstr("POST " + plain_srv.url() + "/v2/hosts"));

  // An unreachable proxy fails the exchange.
  t->proxy_url = "http://127.0.0.1:" + std::to_string(testbed::FreePort());
  ex = Do(c, Post(tls_srv.url() + "/", "{}"));
  EXPECT_TRUE(ex.error);
  EXPECT_THAT(ex.error.message(), HasSubstr("connect: connection refused"));
}

TEST(ProxyHTTPTest, EnvironmentProxies) {
  Tinyproxy tp;
  FakeHttps srv;
  auto t = Trusting(srv);
  t->proxy = ProxyKind::kEnvironment;
  Client c;
  c.transport = t;
  setenv("HTTPS_PROXY", tp.url().c_str(), 1);
  setenv("HTTP_PROXY", tp.url().c_str(), 1);
  unsetenv("NO_PROXY");
  unsetenv("no_proxy");
  // Loopback destinations never go through the environment's proxy.
  Exchange ex = Do(c, Post(srv.url() + "/direct", "{}"));
  ASSERT_FALSE(ex.error) << ex.error.message();
  // A named destination does; the proxy's own failure to resolve it comes back.
  ex = Do(c, Post("http://no-such-host.invalid/via-proxy", "{}"));
  setenv("NO_PROXY", "no-such-host.invalid", 1);
  Exchange excluded = Do(c, Post("http://no-such-host.invalid/excluded", "{}"));
  unsetenv("HTTPS_PROXY");
  unsetenv("HTTP_PROXY");
  unsetenv("NO_PROXY");
  // The proxy cannot resolve the name either: an error answer or a dropped
  // connection, but the request went through it.
  EXPECT_TRUE(ex.error || ex.response->status_code >= 400);
  std::string log = tp.Log();
  EXPECT_THAT(log, HasSubstr("POST http://no-such-host.invalid/via-proxy"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("/direct")));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("/excluded")));
  EXPECT_TRUE(excluded.error);  // tried directly: the name does not resolve
}

TEST(ProxyHTTPTest, SocksDialerReachesNamedHosts) {
  int port = testbed::FreePort();
  auto socks = testbed::Process::Start(
      {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "agent", "-P", "pw"});
  std::string addr = "127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(testbed::WaitUntil(
      [&] {
        return Dial(std::nullopt, "tcp", addr, std::chrono::seconds(1), rt::Duration(0)).ok();
      },
      std::chrono::seconds(20)));
  FakeHttps srv;
  auto t = Trusting(srv);
  t->dialer = proxy::NewSOCKS5(addr, proxy::Auth{"agent", "pw"}, proxy::Direct());
  Client c;
  c.transport = t;
  Exchange ex = Do(c, Post(srv.localhost_url() + "/v2/queries", "{}"));
  ASSERT_FALSE(ex.error) << ex.error.message();
  EXPECT_EQ(srv.request_count(), 1u);

  t->dialer = proxy::NewSOCKS5(addr, proxy::Auth{"agent", "bad"}, proxy::Direct());
  t->pool = NewConnPool();  // no pooled connection to fall back on
  ex = Do(c, Post(srv.localhost_url() + "/v2/queries", "{}"));
  ASSERT_TRUE(ex.error);
  EXPECT_EQ(ex.error.message(), "Post \"" + srv.localhost_url() +
                                    "/v2/queries\": proxy: SOCKS5 proxy at " + addr +
                                    " rejected username/password");
}

}  // namespace
}  // namespace qx::xnet
