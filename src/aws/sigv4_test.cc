// The signer against the example AWS publishes and against botocore's
// signer for POST bodies with a session token.
#include "aws/sigv4.h"

#include <chrono>
#include <string>

#include "gtest/gtest.h"
#include "testbed/child.h"

namespace qx::aws {
namespace {

std::chrono::system_clock::time_point At(int64_t unix_seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds));
}

// 1440938160 seconds is 16677 whole days and 45360 seconds, which is 12:36:00.
constexpr int64_t k20150830T123600Z = 1440938160;

Credentials Key(std::string id, std::string secret, std::string token = "") {
  Credentials c;
  c.access_key_id = std::move(id);
  c.secret_access_key = std::move(secret);
  c.session_token = std::move(token);
  return c;
}

// Pins every stage for one known request, so a failure shows whether the canonical text or only
// the key derivation and final HMAC went wrong.
TEST(SignTest, PublishedExample) {
  xnet::Request req;
  req.method = "GET";
  req.url = "https://iam.amazonaws.com/?Action=ListUsers&Version=2010-05-08";
  req.header.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  req.header.Set("Host", "iam.amazonaws.com");
  Credentials creds = Key("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
  auto s = Sign(&req, creds, "us-east-1", "iam", At(k20150830T123600Z));
  ASSERT_TRUE(s.ok()) << s.error().message();
  // The empty line is the end of the header block, and the last line is the SHA-256 of the empty
  // body.
  EXPECT_EQ(s->canonical_request,
            "GET\n/\nAction=ListUsers&Version=2010-05-08\n"
            "content-type:application/x-www-form-urlencoded; charset=utf-8\n"
            "host:iam.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
            "content-type;host;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(s->signature, "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
  EXPECT_EQ(req.header.Get("Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date, "
            "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
  EXPECT_EQ(req.header.Get("X-Amz-Date"), "20150830T123600Z");
  // The credentials carry no token, so the header must be absent, not present and empty.
  EXPECT_FALSE(req.header.Has("X-Amz-Security-Token"));
}

// Covers default ports dropped, a port that is kept, an IPv6 host, query sorting and a name
// without a value.
TEST(SignTest, HostAndQueryCanonicalForms) {
  struct Case {
    std::string url, host, query;
  } cases[] = {
      {"https://ssm.eu-west-1.amazonaws.com/", "ssm.eu-west-1.amazonaws.com", ""},
      {"https://h.example:443/", "h.example", ""},
      {"http://127.0.0.1:8080/?b=2&a=%2F+x&a=1", "127.0.0.1:8080", "a=%2F%20x&a=1&b=2"},
      {"http://[::1]:80/?k", "[::1]", "k="},
  };
  for (const Case& c : cases) {
    xnet::Request req;
    req.url = c.url;
    // The request sets no method, so the "GET" expected below comes from the default of
    // xnet::Request. Region, service and time do not affect the parts compared here.
    auto s = Sign(&req, Key("AKID", "secret"), "r", "svc", At(0));
    ASSERT_TRUE(s.ok()) << c.url;
    EXPECT_EQ(req.header.Get("Host"), c.host) << c.url;
    // With only host and x-amz-date to sign, host comes first, so cutting at "\nhost:" leaves
    // exactly the method, path and query lines.
    EXPECT_EQ(s->canonical_request.substr(0, s->canonical_request.find("\nhost:")),
              "GET\n/\n" + c.query)
        << c.url;
  }
}

// botocore computes the signature of the same request on its own.
std::string BotocoreSignature(const xnet::Request& req, const Credentials& creds,
                              const std::string& region, const std::string& service) {
  // Under "-c" the arguments start at sys.argv[1]: nine fixed values, then one "name:value" per
  // header. Splitting at the first colon keeps colons inside values, and end="" leaves the output
  // free of a newline that would break the comparison.
  static const char kScript[] = R"(
import sys
from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
method, url, body, date, akid, secret, token, region, service = sys.argv[1:10]
headers = dict(h.split(":", 1) for h in sys.argv[10:])
req = AWSRequest(method=method, url=url, data=body.encode(), headers=headers)
req.context["timestamp"] = date
s = SigV4Auth(Credentials(akid, secret, token), service, region)
print(s.signature(s.string_to_sign(req, s.canonical_request(req)), req), end="")
)";
  std::vector<std::string> argv;
  for (const char* py : {"/usr/bin/python3", "python3"}) {
    // Exit status 0 means this interpreter can import botocore.auth; the first one that can is
    // used.
    if (testbed::RunProgram({py, "-c", "import botocore.auth"}) == 0) {
      argv = {py, "-c", kScript};
      break;
    }
  }
  // This text never equals a hex signature, so the comparison in the test fails with a readable
  // cause when botocore cannot be found.
  if (argv.empty()) return "no botocore";
  // The order must match the nine names the script unpacks.
  for (std::string a :
       {req.method, req.url, req.body, req.header.Get("X-Amz-Date"), creds.access_key_id,
        creds.secret_access_key, creds.session_token, region, service}) {
    argv.push_back(a);
  }
  for (const auto& [k, v] : req.header.fields()) {
    // Sign added Authorization after computing the signature, so it was not among the signed
    // headers and must not be handed to the other signer.
    if (k != "Authorization") argv.push_back(k + ":" + v);
  }
  std::string out;
  testbed::RunProgram(argv, &out);
  return out;
}

// Compares a JSON body with an X-Amz-Target header and a form body without one. The token holds
// "/", "+" and "=", which must reach the canonical headers unencoded.
TEST(SignTest, AgreesWithBotocoreOnPostBodiesWithSessionToken) {
  Credentials creds = Key("ASIAQXEXAMPLE", "w/secret+Key==", "FwoGZXIvYXdzE//token+with/slashes=");
  struct Case {
    std::string url, content_type, body, target;
  } cases[] = {
      {"https://ssm.eu-central-1.amazonaws.com/", "application/x-amz-json-1.1",
       R"({"Path":"/qx/a b/","WithDecryption":true})", "AmazonSSM.GetParametersByPath"},
      {"http://127.0.0.1:4566/", "application/x-www-form-urlencoded; charset=utf-8",
       "Action=DescribeDBInstances&Version=2014-10-31&Filters.member.1.Name=db-instance-id", ""},
  };
  for (const Case& c : cases) {
    xnet::Request req;
    req.method = "POST";
    req.url = c.url;
    req.body = c.body;
    req.header.Set("Content-Type", c.content_type);
    // Set before Sign, so that the target is signed too.
    if (!c.target.empty()) req.header.Set("X-Amz-Target", c.target);
    auto s = Sign(&req, creds, "eu-central-1", "ssm", At(1766000000));
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(req.header.Get("X-Amz-Security-Token"), creds.session_token);
    // Being sent is not enough: the token header must also be named in the signed list.
    EXPECT_NE(s->signed_headers.find("x-amz-security-token"), std::string::npos);
    // Both signers get the same region and service for either URL; the check is that they agree,
    // not that the service fits the host.
    EXPECT_EQ(s->signature, BotocoreSignature(req, creds, "eu-central-1", "ssm")) << c.url;
  }
}

}  // namespace
}  // namespace qx::aws
