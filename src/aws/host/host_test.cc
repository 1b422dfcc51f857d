/*
 * Checks the host look-up without DNS. FakeResolver answers from a table and records each
 * question, so the tests can assert both the result and how many look-ups it took. The cases cover
 * endpoint names, the fallback to credentials, CNAME chains and loops, and the identifier rules
 * with their exact error texts.
 */
#include "aws/host/host.h"

#include <map>
#include <vector>

#include "gtest/gtest.h"

namespace qx::host {
namespace {

// Answers from a table; counts the questions.
struct FakeResolver {
  // Keys must match the question exactly, final dot included, because hostInDomain passes a CNAME
  // target on just as it received it.
  std::map<std::string, std::string> cnames;
  std::vector<std::string> asked;
  CNAMEResolver Fn() {
    // The function points back at this object, which must therefore outlive it; this is how asked
    // fills up during a test.
    return [this](const std::string& name) -> rt::Result<std::string> {
      asked.push_back(name);
      auto it = cnames.find(name);
      if (it == cnames.end()) return rt::Error::New("lookup " + name + ": no such host");
      return it->second;
    };
  }
};

TEST(GetRDSHostInfoTest, EndpointNamesAndCredentials) {
  FakeResolver r;
  struct Case {
    Credentials creds;
    AWSHostInfo want;
  };
  // The first two hosts are decided by their names, the last two by the credentials. Without
  // "awsRegion" the region stays empty and the result is still valid.
  for (const Case& c : {
           Case{{{"host", "mydb.abc123.us-east-1.rds.amazonaws.com."}},
                {"us-east-1", "mydb", "AWS/RDS", false}},
           Case{{{"host", "mycl.cluster-abc123.eu-west-1.rds.amazonaws.com"}},
                {"eu-west-1", "mycl", "AWS/RDS", true}},
           Case{{{"host", "10.0.0.1"}, {"awsRDSInstanceId", "mydb"}, {"awsRegion", "ap-south-1"}},
                {"ap-south-1", "mydb", "AWS/RDS", false}},
           Case{{{"host", "10.0.0.1"}, {"awsRDSInstanceId", "mydb"}},
                {"", "mydb", "AWS/RDS", false}},
       }) {
    auto info = GetRDSHostInfo(c.creds, r.Fn());
    ASSERT_TRUE(info.ok()) << info.error().message();
    EXPECT_EQ(*info, c.want) << info->String();
  }
  // The two addresses were looked up once each; the endpoint names matched before any question was
  // asked.
  EXPECT_EQ(r.asked, (std::vector<std::string>{"10.0.0.1", "10.0.0.1"}));

  // Four labels before the domain instead of three.
  auto four = GetRDSHostInfo({{"host", "a.b.c.d.rds.amazonaws.com"}}, r.Fn());
  EXPECT_EQ(four.error().message(),
            "unexpected RDS host name \"a.b.c.d.rds.amazonaws.com\" with prefix \"a.b.c.d\" (4 "
            "parts)");
  auto none = GetRDSHostInfo({{"host", "127.0.0.1"}}, r.Fn());
  EXPECT_EQ(none.error().message(),
            "host \"127.0.0.1\" in unrecognized domain and creds[awsRDSInstanceId]=\"\": "
            "InstanceIdentifier is blank");
  // The identifier is present but breaks a rule, so the message names that rule instead of calling
  // it blank.
  auto bad = GetRDSHostInfo({{"host", "127.0.0.1"}, {"awsRDSInstanceId", "my--db"}}, r.Fn());
  EXPECT_EQ(bad.error().message(),
            "host \"127.0.0.1\" in unrecognized domain and creds[awsRDSInstanceId]=\"my--db\": "
            "InstanceIdentifier=\"my--db\" contains two consecutive hyphens");
}

TEST(HostInDomainTest, FollowsCNAMEsHopByHop) {
  FakeResolver r;
  r.cnames = {
      {"db.example.com", "alias.example.net."},
      {"alias.example.net.", "mycl.cluster-x.us-east-1.rds.amazonaws.com."},
      {"mycl.cluster-x.us-east-1.rds.amazonaws.com.", "writer.x.us-east-1.rds.amazonaws.com."},
      {"self.example.com", "self.example.com"},
      {"ping.example.com", "pong.example.com"},
      {"pong.example.com", "ping.example.com"}};
  // The chain runs from db.example.com to alias.example.net. and on to the cluster endpoint, which
  // matches and so is not looked up, although the table has a further CNAME for it.
  EXPECT_EQ(hostInDomain("rds.amazonaws.com", "db.example.com", r.Fn()),
            "mycl.cluster-x.us-east-1");
  EXPECT_EQ(r.asked.size(), 2u);  // the cluster name is kept, not its writer

  r.asked.clear();
  EXPECT_EQ(hostInDomain("rds.amazonaws.com", "self.example.com", r.Fn()), "");
  // An answer equal to the question ends the search after one look-up.
  EXPECT_EQ(r.asked.size(), 1u);

  r.asked.clear();
  EXPECT_EQ(hostInDomain("rds.amazonaws.com", "ping.example.com", r.Fn()), "");
  // The names point at each other, so the hop limit is what stops this search, after eight
  // look-ups.
  EXPECT_EQ(r.asked.size(), static_cast<size_t>(kMaxCNAMEHops));

  r.asked.clear();
  // The table has no such name, and the resolver's error becomes an empty result.
  EXPECT_EQ(hostInDomain("rds.amazonaws.com", "missing.example.com", r.Fn()), "");
  // The domain is matched as whole labels, and case-sensitively.
  EXPECT_EQ(hostInDomain("rds.amazonaws.com", "x.myrds.amazonaws.com",
                         [](const std::string& n) { return rt::Result<std::string>(n); }),
            "");
}

TEST(ValidInstanceIdentifierTest, Rules) {
  // 63 characters is the longest identifier accepted; adding one more below gives the 64 in the
  // message.
  std::string max(63, 'a');
  struct Case {
    std::string id, want;
  };
  // Each bad identifier breaks a single rule, so the expected text does not depend on the order of
  // the checks.
  for (const Case& c : {
           Case{"mydb-1", ""},
           Case{max, ""},
           Case{"", "InstanceIdentifier is blank"},
           Case{max + "b", "InstanceIdentifier=\"" + max + "b\" too long, len=64>63"},
           Case{"1db", "InstanceIdentifier=\"1db\" does not start with a letter"},
           Case{"a-", "InstanceIdentifier=\"a-\" ends with a hyphen"},
           Case{"a--b", "InstanceIdentifier=\"a--b\" contains two consecutive hyphens"},
           Case{"a_b", "InstanceIdentifier=\"a_b\" contains invalid characters"},
       }) {
    rt::Error err = validInstanceIdentifier(c.id);
    EXPECT_EQ(err ? err.message() : "", c.want) << c.id;
  }
}

}  // namespace
}  // namespace qx::host
