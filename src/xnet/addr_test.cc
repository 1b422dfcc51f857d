/*
 * Pins down the normal form and the failure values of the address helpers. A table runs each text
 * through both GetBindStr and GetIPandPortStr, since they share a parser but differ on host "0".
 * The other tests cover bare addresses, host names and resolving; the last one needs a system
 * resolver that knows localhost.
 */
#include "xnet/addr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qx::xnet {
namespace {

// Expected results for one input. An empty bind or ip means that the function concerned must fail;
// the port belongs to the ip result, so it is 0 wherever ip is empty, even if bind is not.
struct AddrCase {
  const char* text;
  const char* bind;
  const char* ip;
  uint16_t port;
};

TEST(AddrTest, BindStrAndIPandPortStr) {
  const AddrCase cases[] = {
      {"127.0.0.1:5432", "127.0.0.1:5432", "127.0.0.1", 5432},
      {"[::1]:5432", "[::1]:5432", "::1", 5432},
      {"::1:5432", "[::1]:5432", "::1", 5432},
      {"::ffff:10.0.0.1:6432", "10.0.0.1:6432", "10.0.0.1", 6432},
      {"[::ffff:10.0.0.1]:6432", "10.0.0.1:6432", "10.0.0.1", 6432},
      {"0:5432", "[::]:5432", "", 0},
      {"0:1", "[::]:1", "", 0},
      {"0.0.0.0:0", "0.0.0.0:0", "0.0.0.0", 0},
      {"localhost:5432", "", "", 0},
      {"10.0.0.1:65536", "", "", 0},
      {"10.0.0.1:65535", "10.0.0.1:65535", "10.0.0.1", 65535},
      {"10.0.0.1:", "", "", 0},
      {"10.0.0.1:+5", "", "", 0},
      {"fe80::1", "", "", 0},  // read as address "fe80:" and port 1
      {"[fe80:0:0:0:0:0:0:1]:80", "[fe80::1]:80", "fe80::1", 80},
      {"[2001:db8:0:0:1:0:0:1]:1", "[2001:db8::1:0:0:1]:1", "2001:db8::1:0:0:1", 1},
      {"[2001:db8:1:1:1:1:0:1]:1", "[2001:db8:1:1:1:1:0:1]:1", "2001:db8:1:1:1:1:0:1", 1},
      {"[::1]:", "", "", 0},
      {"[::1]5432", "", "", 0},
      {"[::1]:1]:2", "", "", 0},
      {"[]:1", "", "", 0},
      {"1:2", "", "", 0},
      {"0:", "", "", 0},
      {"", "", "", 0},
      {"1.2.3:4", "", "", 0},
  };
  for (const auto& c : cases) {
    // Names the failing input, as the expectations below are the same for every row.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(GetBindStr(c.text), c.bind);
    auto [ip, port] = GetIPandPortStr(c.text);
    EXPECT_EQ(ip, c.ip);
    EXPECT_EQ(port, c.port);
  }
}

TEST(AddrTest, GetIP) {
  EXPECT_EQ(GetIP("[10.0.0.1]").size, 4);
  EXPECT_EQ(GetIPStr("[10.0.0.1]"), "10.0.0.1");
  EXPECT_TRUE(GetIP("[::1").empty());
  EXPECT_TRUE(GetIP("1").empty());
  EXPECT_TRUE(GetIP("host").empty());
  // A mapped address must report 4 bytes, not 16, or it would differ from the plain IPv4 text.
  EXPECT_EQ(GetIP("::ffff:1.2.3.4").size, 4);
  EXPECT_EQ(GetIP("::1").size, 16);
  EXPECT_EQ(GetIPStr("::"), "::");
  EXPECT_EQ(GetIPStr("FE80::A"), "fe80::a");
}

TEST(AddrTest, SplitHostAndPort) {
  using R = std::pair<std::string, uint16_t>;
  EXPECT_EQ(SplitHostAndPort("dbhost:5432"), R("dbhost", 5432));
  EXPECT_EQ(SplitHostAndPort("[::1]:5432"), R("::1", 5432));
  // A single leading bracket is dropped, while brackets inside the host, as in "db[1]", are
  // refused.
  EXPECT_EQ(SplitHostAndPort("[dbhost:5432"), R("dbhost", 5432));
  for (const char* bad : {":5432", "dbhost:", "db[1]:5432", "db host:1", "a,b:1", "u@h:1", "h!:1",
                          "dbhost", "dbhost:70000", "[]:1"}) {
    EXPECT_EQ(SplitHostAndPort(bad), R("", 0)) << bad;
  }
}

TEST(AddrTest, GetOrResolveBindStr) {
  EXPECT_THAT(GetOrResolveBindStr("[::1]:5432"), testing::ElementsAre("[::1]:5432"));
  // Contains is used because localhost may also resolve to ::1; the loop below limits the results
  // to these two endpoints.
  EXPECT_THAT(GetOrResolveBindStr("localhost:5432"), testing::Contains("127.0.0.1:5432"));
  for (const auto& a : GetOrResolveBindStr("localhost:5432")) {
    EXPECT_TRUE(a == "127.0.0.1:5432" || a == "[::1]:5432") << a;
  }
  // The .invalid domain is reserved and never resolves.
  EXPECT_THAT(GetOrResolveBindStr("no-such-host.invalid:5432"), testing::IsEmpty());
  EXPECT_THAT(GetOrResolveBindStr("dbhost:"), testing::IsEmpty());
}

}  // namespace
}  // namespace qx::xnet
