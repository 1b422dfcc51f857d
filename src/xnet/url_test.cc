#include "xnet/url.h"

#include <gtest/gtest.h>

namespace qx::xnet {
namespace {

TEST(URLTest, Parse) {
  auto u = ParseURL("HTTPS://user:p%40ss@Proxy.lan:3128/a/b?x=1");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->username, "user");
  EXPECT_EQ(u->password, "p@ss");
  EXPECT_EQ(u->host, "Proxy.lan:3128");
  EXPECT_EQ(u->Hostname(), "Proxy.lan");
  EXPECT_EQ(u->Port(), "3128");
  EXPECT_EQ(u->RequestURI(), "/a/b?x=1");
  EXPECT_EQ(u->String(true), "https://Proxy.lan:3128/a/b?x=1");

  u = ParseURL("socks5://[::1]:1080");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Hostname(), "::1");
  EXPECT_EQ(u->Port(), "1080");

  // Texts without a scheme are not errors here; callers reject the scheme.
  u = ParseURL("AUTO");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme, "");
  u = ParseURL("proxyhost:1081");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme, "proxyhost");
  EXPECT_EQ(u->opaque, "1081");

  EXPECT_EQ(ParseURL("://x").error().message(), "parse \"://x\": missing protocol scheme");
  EXPECT_EQ(ParseURL("http://u:pw@host:12ab").error().message(),
            "parse \"http://host:12ab\": invalid port \":12ab\" after host");
  EXPECT_EQ(ParseURL("http://[::1").error().message(),
            "parse \"http://[::1\": missing ']' in host");
  EXPECT_EQ(ParseURL("http://u:pw@%zz").error().message(),
            "parse \"http://%zz\": invalid URL escape \"%zz\"");
  EXPECT_EQ(ParseURL("http://a%4").error().message(),
            "parse \"http://a%4\": invalid URL escape \"%4\"");
  EXPECT_FALSE(ParseURL("http://a b").ok());
  EXPECT_FALSE(ParseURL("http://x\n").ok());
}

TEST(URLTest, RedactedAndSplit) {
  EXPECT_EQ(Redacted("http://user:secret@proxy:3128/x"), "http://proxy:3128/x");
  EXPECT_EQ(Redacted("socks5://a@b@proxy"), "socks5://proxy");
  EXPECT_EQ(Redacted("https://proxy/x@y"), "https://proxy/x@y");
  EXPECT_EQ(Redacted("plain"), "plain");

  auto hp = SplitNetAddr("[::1]:80");
  ASSERT_TRUE(hp.ok());
  EXPECT_EQ(hp->first, "::1");
  EXPECT_EQ(hp->second, "80");
  EXPECT_EQ(SplitNetAddr("a:b:c").error().message(), "address a:b:c: too many colons in address");
  EXPECT_EQ(SplitNetAddr("host").error().message(), "address host: missing port in address");
  EXPECT_EQ(JoinNetAddr("::1", "5"), "[::1]:5");
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
}

}  // namespace
}  // namespace qx::xnet
