#include "xnet/netsetup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "log/log.h"
#include "rt/panic.h"
#include "testbed/fake_https.h"
#include "testbed/log_lines.h"

namespace qx::xnet {
namespace {

using ::testing::HasSubstr;

using Lines = testbed::LogLines;

class NetSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) unsetenv(v);
    lines_ = std::make_shared<Lines>();
    log::SetSink(lines_);
  }
  void TearDown() override {
    for (const char* v : kVars) unsetenv(v);
    log::SetSink(log::StderrSink());
  }
  static constexpr const char* kVars[] = {"SOCKS_SERVER", "ALL_PROXY",  "all_proxy",  "NO_PROXY",
                                          "no_proxy",     "HTTP_PROXY", "HTTPS_PROXY"};
  std::shared_ptr<Lines> lines_;
};

TEST_F(NetSetupTest, ProxyChoices) {
  setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  ASSERT_FALSE(NetSetup("", false, false));
  auto t = DefaultTransport();
  EXPECT_EQ(t->proxy, ProxyKind::kNone);  // the environment is not consulted
  EXPECT_FALSE(t->dialer);
  EXPECT_FALSE(t->tls);
  EXPECT_EQ(t->response_header_timeout, std::chrono::seconds(30));
  EXPECT_EQ(t->tls_handshake_timeout, std::chrono::seconds(15));
  EXPECT_EQ(t->idle_conn_timeout, std::chrono::seconds(180));
  EXPECT_EQ(DefaultClient().timeout, std::chrono::seconds(60));
  EXPECT_EQ(DefaultClient().transport, t);

  ASSERT_FALSE(NetSetup("auto", false, false));
  EXPECT_EQ(DefaultTransport()->proxy, ProxyKind::kEnvironment);
  setenv("SOCKS_SERVER", "127.0.0.1:1081", 1);
  ASSERT_FALSE(NetSetup("auto", false, false));
  EXPECT_EQ(DefaultTransport()->proxy, ProxyKind::kNone);
  EXPECT_TRUE(DefaultTransport()->dialer);

  ASSERT_FALSE(NetSetup("https://user:pw@proxy.lan:3128", false, false));
  EXPECT_EQ(DefaultTransport()->proxy, ProxyKind::kFixed);
  ASSERT_FALSE(NetSetup("socks5://proxyhost", false, false));
  EXPECT_TRUE(DefaultTransport()->dialer);

  EXPECT_EQ(NetSetup("AUTO", false, false).message(), "unknown scheme ");
  EXPECT_EQ(NetSetup("ftp://proxy", false, false).message(), "unknown scheme ftp");
  EXPECT_EQ(NetSetup("socks5://proxyhost:0", false, false).message(),
            "proxy: invalid port in proxyhost:0");
  EXPECT_EQ(NetSetup("http://u:secret@proxy:x", false, false).message(),
            "parse \"http://proxy:x\": invalid port \":x\" after host");
  EXPECT_EQ(NetSetup("http://%zz", false, false).message(),
            "parse \"http://%zz\": invalid URL escape \"%zz\"");
  EXPECT_EQ(NetSetup("http://u:secret@:3128", false, false).message(),
            "proxy: no host in \"http://:3128\"");
  EXPECT_EQ(NetSetup("https://proxy:65536", false, false).message(),
            "proxy: invalid port in proxy:65536");
}

TEST_F(NetSetupTest, CertificateSettings) {
  lines_->Take();
  ASSERT_FALSE(NetSetup("", true, true));
  auto t = DefaultTransport();
  ASSERT_TRUE(t->tls);
  EXPECT_TRUE(t->tls->insecure_skip_verify);
  ASSERT_TRUE(t->tls->root_cas);
  EXPECT_EQ(*t->tls->root_cas, EmbeddedRootBundle());
  auto lines = lines_->Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("[WARN]"));
  EXPECT_THAT(lines[0], HasSubstr("skip-certs"));

  // The embedded roots do not know the test CA: requests fail until
  // checks are skipped.
  testbed::FakeHttps srv;
  Transport own = *t;
  own.tls->insecure_skip_verify = false;
  own.pool = NewConnPool();
  Client c;
  c.transport = std::make_shared<Transport>(own);
  Request r;
  r.url = srv.url() + "/";
  EXPECT_TRUE(Do(c, r).error);
  c.transport = t;
  EXPECT_FALSE(Do(c, r).error);
}

TEST_F(NetSetupTest, RootPool) {
  EXPECT_GT(EmbeddedRootBundle().size(), 100000u);
  Transport t;
  InstallRootPool(&t, EmbeddedRootBundle());
  EXPECT_TRUE(t.tls && t.tls->root_cas);
  try {
    InstallRootPool(&t, "not a certificate");
    FAIL() << "no panic";
  } catch (const rt::Panic& p) {
    EXPECT_THAT(p.what(), HasSubstr("invalid PEM"));
  }
}

}  // namespace
}  // namespace qx::xnet
