// Requests against the loopback fake AWS endpoint, whose botocore checks
// every signature: both protocols, error values, retries and endpoints.
#include "aws/client.h"

#include <string>
#include <vector>

#include "aws/fake_aws.h"
#include "aws/json_protocol.h"
#include "aws/query.h"
#include "gtest/gtest.h"
#include "testbed/fake_https.h"

namespace qx::aws {
namespace {

// Each test calls Start first, which points the environment at the fake endpoint, and then builds
// its clients, because a client resolves region and endpoint in its constructor.
class ClientTest : public ::testing::Test {
 protected:
  void Start(nlohmann::json config) {
    fake_ = std::make_unique<FakeAWS>(std::move(config));
    ASSERT_TRUE(fake_->ready()) << "the fake AWS endpoint did not start (python3-botocore?)";
    UseFakeAWS(&env_, *fake_, home_.path());
    // The token holds '/', '+' and '=', which URL escaping would change; a test below expects it
    // unaltered in its header.
    env_.Set("AWS_SESSION_TOKEN", "session/token+value=");
    env_.Set("AWS_REGION", "eu-west-1");
  }

  // Replaces sleeping by recording, so tests run without waiting and can check the number and size
  // of the delays. The lambda captures the fixture, so a client made from this Config must not
  // outlive it.
  Config Quick() {
    Config c;
    c.retry.sleep = [this](rt::Duration d) { slept_.push_back(d); };
    return c;
  }

  testbed::TempDir home_;
  ScopedEnv env_;
  std::unique_ptr<FakeAWS> fake_;
  std::vector<rt::Duration> slept_;
};

// Sends one request per protocol through the same signing path, then checks what the fake
// received: signature, session token, region in the credential scope, and the parts that differ
// between JSON and Query.
TEST_F(ClientTest, JSONAndQueryRequestsAreSignedAndRead) {
  Start({{"parameters", {{"/qx/", {{{{"Name", "/qx/host-id"}, {"Value", "7"}}}}}}},
         {"account", "123456789012"}});
  Client ssm(Quick(), kSSM);
  auto j = CallJSON(ssm, "GetParametersByPath", {{"Path", "/qx/"}, {"WithDecryption", true}});
  ASSERT_TRUE(j.ok()) << j.error().message();
  EXPECT_EQ((*j)["Parameters"][0]["Value"], "7");

  Client sts(Quick(), kSTS);
  QueryParams params;
  // The two helpers number differently: member lists give "Names.member.1", indexed lists
  // "Filter.1.Value.1". The space and the '&' in the values show that form escaping survives the
  // round trip.
  AddMemberList(&params, "Names", {"a b", "c&d"});
  AddIndexedList(&params, "Filter.1.Value", {"i-1"});
  auto q = CallQuery(sts, "GetCallerIdentity", params);
  ASSERT_TRUE(q.ok()) << q.error().message();
  EXPECT_STREQ(q->result.child_value("Account"), "123456789012");
  EXPECT_EQ(q->request_id, "id-1");

  auto reqs = fake_->Requests();
  // Fatal on a mismatch, because the checks below index the first and second request.
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_TRUE(r["signature_ok"]) << r.dump();
    EXPECT_EQ(r["headers"]["x-amz-security-token"], "session/token+value=");
    EXPECT_NE(r["headers"]["authorization"].get<std::string>().find("/eu-west-1/"),
              std::string::npos);
  }
  EXPECT_EQ(reqs[0]["headers"]["x-amz-target"], "AmazonSSM.GetParametersByPath");
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/x-amz-json-1.1");
  // Comparing the whole object also catches a parameter that should not have been sent.
  EXPECT_EQ(reqs[1]["params"], (nlohmann::json{{"Action", "GetCallerIdentity"},
                                               {"Version", "2011-06-15"},
                                               {"Names.member.1", "a b"},
                                               {"Names.member.2", "c&d"},
                                               {"Filter.1.Value.1", "i-1"}}));
}

TEST_F(ClientTest, WrongSecretIsRefusedWithTheServicesErrorAndNotRetried) {
  Start({});
  // Changed after Start but before the client exists, so the client signs with a secret that the
  // fake does not accept.
  env_.Set("AWS_SECRET_ACCESS_KEY", "not-the-secret");
  Client sts(Quick(), kSTS);
  auto q = CallQuery(sts, "GetCallerIdentity", {});
  ASSERT_FALSE(q.ok());
  const APIError* e = AsAPIError(q.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, "SignatureDoesNotMatch");
  EXPECT_EQ(e->status_code, 403);
  EXPECT_EQ(e->request_id, "id-err");
  EXPECT_EQ(q.error().code(), "SignatureDoesNotMatch");
  EXPECT_EQ(q.error().message().find("SignatureDoesNotMatch: "), 0u);
  EXPECT_NE(q.error().message().find("status code: 403, request id: id-err"), std::string::npos);
  // The error text may end up in logs, so it must not repeat the secret.
  EXPECT_EQ(q.error().message().find("not-the-secret"), std::string::npos);

  Client ssm(Quick(), kSSM);
  auto j = CallJSON(ssm, "GetParametersByPath", {{"Path", "/"}});
  ASSERT_FALSE(j.ok());
  EXPECT_EQ(j.error().code(), "SignatureDoesNotMatch");
  EXPECT_TRUE(AsAPIError(j.error())->request_id.rfind("req-", 0) == 0);
  // Two calls and two requests: a 403 with this code is neither a throttling nor a server error,
  // so Send returns after the first attempt.
  EXPECT_EQ(fake_->Requests().size(), 2u);
  EXPECT_TRUE(slept_.empty());
}

TEST_F(ClientTest, ServerErrorsAndThrottlingAreRetriedWithGrowingJitteredDelays) {
  // The scripted refusals are used up in order, per action. GetCallerIdentity succeeds after its
  // two; GetParametersByPath has four, enough for the first attempt and all three retries.
  Start({{"script",
          {{"GetCallerIdentity", {{503, "ServiceUnavailable"}, {400, "Throttling"}}},
           {"GetParametersByPath",
            {{500, "InternalServerError"},
             {500, "InternalServerError"},
             {429, "TooManyRequestsException"},
             {500, "InternalServerError"}}}}}});
  Client sts(Quick(), kSTS);
  auto q = CallQuery(sts, "GetCallerIdentity", {});
  ASSERT_TRUE(q.ok()) << q.error().message();
  ASSERT_EQ(slept_.size(), 2u);
  // The 503 is not throttling: retry 0 starts from 50 ms, of which half is fixed and the rest
  // random, giving 25 to 50 ms.
  EXPECT_GE(slept_[0], std::chrono::milliseconds(25));
  EXPECT_LE(slept_[0], std::chrono::milliseconds(50));
  // The second refusal is a 400 and is retried for its code alone. Retry 1 doubles the throttling
  // base of 500 ms to 1000 ms, so the delay is 500 to 1000 ms.
  EXPECT_GE(slept_[1], std::chrono::milliseconds(500)) << "throttling waits longer, doubled";
  EXPECT_LE(slept_[1], std::chrono::milliseconds(1000));

  slept_.clear();
  Client ssm(Quick(), kSSM);
  auto j = CallJSON(ssm, "GetParametersByPath", {{"Path", "/"}});
  ASSERT_FALSE(j.ok()) << "three retries, then the last refusal";
  EXPECT_EQ(j.error().code(), "InternalServerError");
  EXPECT_EQ(AsAPIError(j.error())->status_code, 500);
  // The fourth refusal ends the loop before another delay is computed, so four exchanges leave
  // three recorded waits.
  EXPECT_EQ(slept_.size(), 3u);
  // Two refusals and a success for STS make 3; the first attempt and three retries for SSM make 4.
  EXPECT_EQ(fake_->Requests().size(), 3u + 4u);
}

TEST_F(ClientTest, FailedExchangesAreRetriedThenReported) {
  Start({});
  int port = testbed::FreePort();
  // Nothing is expected to listen on this port, so connecting fails. The service's own variable
  // takes precedence over the general endpoint that leads to the fake.
  env_.Set("AWS_ENDPOINT_URL_SSM", "http://127.0.0.1:" + std::to_string(port));
  Client ssm(Quick(), kSSM);
  auto j = CallJSON(ssm, "GetParametersByPath", {{"Path", "/"}});
  ASSERT_FALSE(j.ok());
  EXPECT_EQ(j.error().code(), "RequestError");
  EXPECT_EQ(j.error().message().find("RequestError: send request failed\ncaused by: Post "), 0u)
      << j.error().message();
  EXPECT_EQ(slept_.size(), 3u);
}

// Goes from the built-in host names to the overrides and then to the refusals. The first parts
// just read endpoint() and send nothing.
TEST_F(ClientTest, EndpointsOverridesAndTheirRules) {
  Start({});
  // Start has set this override, which would otherwise hide the host names derived from the
  // region.
  env_.Unset("AWS_ENDPOINT_URL");
  EXPECT_EQ(Client(Quick(), kSSM).endpoint(), "https://ssm.eu-west-1.amazonaws.com");
  EXPECT_EQ(Client(Quick(), kCloudWatch).endpoint(), "https://monitoring.eu-west-1.amazonaws.com");
  env_.Set("AWS_REGION", "cn-north-1");
  EXPECT_EQ(Client(Quick(), kCloudWatchLogs).endpoint(),
            "https://logs.cn-north-1.amazonaws.com.cn");
  Config named = Quick();
  // A region in the Config wins over AWS_REGION, which still names the Chinese region here.
  named.region = "us-east-2";
  EXPECT_EQ(Client(named, kRDS).endpoint(), "https://rds.us-east-2.amazonaws.com");

  // The trailing slash is dropped from the endpoint, as Send appends its own "/" to form the URL.
  env_.Set("AWS_ENDPOINT_URL", "https://all.example/");
  env_.Set("AWS_ENDPOINT_URL_STS", "http://[::1]:4566");
  EXPECT_EQ(Client(Quick(), kSSM).endpoint(), "https://all.example");
  EXPECT_EQ(Client(Quick(), kSTS).endpoint(), "http://[::1]:4566");

  // An empty endpoint in a case means no override, so the host must come from the region. The last
  // case pairs an accepted loopback endpoint with no region: it still fails, because the region is
  // also needed for the signature.
  struct Case {
    std::string endpoint, region, want;
  } refused[] = {
      {"http://sts.example.com", "eu-west-1", "plain http only to loopback"},
      {"http://10.0.0.1:80", "eu-west-1", "plain http only to loopback"},
      {"", "evil.example/x?", "InvalidRegion: region \"evil.example/x?\" is not a region name"},
      {"", "", "MissingRegion: could not find region configuration"},
      {"http://127.0.0.1:1", "", "MissingRegion: could not find region configuration"},
  };
  for (const Case& c : refused) {
    env_.Unset("AWS_ENDPOINT_URL");
    if (c.endpoint.empty()) {
      env_.Unset("AWS_ENDPOINT_URL_STS");
    } else {
      env_.Set("AWS_ENDPOINT_URL_STS", c.endpoint);
    }
    env_.Set("AWS_REGION", c.region);
    // Construction succeeds even for a refused setup; the stored error comes out of the first
    // call.
    Client sts(Quick(), kSTS);
    auto q = CallQuery(sts, "GetCallerIdentity", {});
    ASSERT_FALSE(q.ok());
    EXPECT_NE(q.error().message().find(c.want), std::string::npos) << q.error().message();
  }
}

}  // namespace
}  // namespace qx::aws

namespace qx::aws {
namespace {

// Puts a process-wide transport in place for one test.
class ScopedDefaultTransport {
 public:
  // The old transport is saved in the initializer, before the body replaces it, so the destructor
  // can put it back. Nested uses must end in reverse order, as scopes do.
  explicit ScopedDefaultTransport(xnet::Transport t) : saved_(xnet::DefaultTransport()) {
    xnet::SetDefaultTransport(std::make_shared<const xnet::Transport>(std::move(t)));
  }
  ~ScopedDefaultTransport() { xnet::SetDefaultTransport(saved_); }

 private:
  std::shared_ptr<const xnet::Transport> saved_;
};

// Checks both branches of Client::Transport: a process-wide transport that skips certificate
// checks is replaced by a checking copy, and one that checks is used as it is, root certificates
// included.
TEST(TransportTest, CertificatesAreCheckedEvenWhenTheAgentSkipsThem) {
  testbed::FakeHttps tls;
  testbed::TempDir home;
  ScopedEnv env;
  IsolateAWSEnvironment(&env, "http://127.0.0.1:" + std::to_string(testbed::FreePort()),
                        home.path());
  env.Set("AWS_ACCESS_KEY_ID", kTestKeyID);
  env.Set("AWS_SECRET_ACCESS_KEY", kTestSecret);
  env.Set("AWS_REGION", "us-east-1");
  env.Set("AWS_ENDPOINT_URL", tls.url());
  Config quick;
  // A certificate failure counts as a failed exchange, which is retried by default; 0 makes it
  // final at once and avoids real sleeps, as this Config has no recording hook.
  quick.retry.max_retries = 0;
  {
    xnet::Transport skip;
    // The first field turns verification off and no root certificate is given, so the client's own
    // copy, with checks on, cannot accept the fake's certificate.
    skip.tls = xnet::TLSConfig{true, std::nullopt};
    ScopedDefaultTransport t(skip);
    Client ssm(quick, kSSM);
    auto j = CallJSON(ssm, "GetParametersByPath", {{"Path", "/"}});
    ASSERT_FALSE(j.ok());
    EXPECT_EQ(j.error().code(), "RequestError") << j.error().message();
    EXPECT_NE(j.error().message().find("certificate"), std::string::npos);
    EXPECT_TRUE(tls.requests().empty()) << "nothing was sent over the unchecked connection";
  }
  {
    xnet::Transport trusted;
    trusted.tls = xnet::TLSConfig{false, tls.ca_pem()};
    ScopedDefaultTransport t(trusted);
    // Queued before the call so that the answer is ready when the request arrives.
    tls.Enqueue(testbed::Respond(200, "{\"Parameters\":[]}"));
    Client ssm(quick, kSSM);
    auto j = CallJSON(ssm, "GetParametersByPath", {{"Path", "/"}});
    ASSERT_TRUE(j.ok()) << "the process's root certificates are used: " << j.error().message();
    ASSERT_EQ(tls.requests().size(), 1u);
    EXPECT_NE(tls.requests()[0].Header("Authorization").find("Credential=AKIDQXTEST/"),
              std::string::npos);
  }
}

// Uses a dead proxy as a detector: a request that succeeds cannot have gone through it, and one
// that fails against the running fake must have tried to.
TEST(TransportTest, MetadataBypassesTheAgentsProxy) {
  FakeAWS fake(nlohmann::json{{"imds",
                               {{"token", true},
                                {"role", "r"},
                                {"credentials",
                                 {{"Code", "Success"},
                                  {"AccessKeyId", "ASIAR"},
                                  {"SecretAccessKey", "s"},
                                  {"Token", "t"}}}}}});
  ASSERT_TRUE(fake.ready()) << "the fake AWS endpoint did not start (python3-botocore?)";
  testbed::TempDir home;
  ScopedEnv env;
  IsolateAWSEnvironment(&env, fake.url(), home.path());
  env.Set("AWS_REGION", "us-east-1");
  env.Set("AWS_ENDPOINT_URL", fake.url());
  // Nothing listens at the proxy: whatever goes through it fails.
  xnet::Transport proxied;
  proxied.proxy = xnet::ProxyKind::kFixed;
  proxied.proxy_url = "http://127.0.0.1:" + std::to_string(testbed::FreePort());
  ScopedDefaultTransport t(proxied);

  // No keys are set in this test, so the chain gets as far as the instance metadata, and its
  // success shows that the proxy was not involved.
  auto creds = NewDefaultCredentialChain()->Get();
  ASSERT_TRUE(creds.ok()) << creds.error().message();
  EXPECT_EQ(creds->source, "instance metadata");

  Config quick;
  quick.retry.max_retries = 0;
  // This client finds the same credentials and the same fake endpoint, but sends through the
  // process-wide transport and thus the dead proxy.
  Client sts(quick, kSTS);
  auto q = CallQuery(sts, "GetCallerIdentity", {});
  ASSERT_FALSE(q.ok()) << "service requests take the agent's proxy";
  EXPECT_EQ(q.error().code(), "RequestError");
}

}  // namespace
}  // namespace qx::aws

namespace qx::aws {
namespace {

// Builds a response by hand so the parsers can be tested without a server; the status text, such
// as "503 Status", is what they fall back on as the message.
xnet::Response Answer(int status, std::string body, std::string header = "",
                      std::string value = "") {
  xnet::Response r;
  r.status_code = status;
  r.status = std::to_string(status) + " Status";
  r.body = std::move(body);
  if (!header.empty()) r.header.Set(header, value);
  return r;
}

TEST(ProtocolErrorTest, CodesMessagesAndRequestIDsOfEachForm) {
  // The cases cover both XML layouts, with the id spelled RequestId or RequestID, and bodies that
  // cannot be parsed, which give "SerializationError" and the status text. For JSON, the code is
  // what follows '#' in "__type" or precedes ':' in the header, and the message key may be
  // "message" or "Message".
  struct Case {
    xnet::Response resp;
    bool json;
    std::string code, message, request_id;
  } cases[] = {
      {Answer(400,
              "<ErrorResponse><Error><Type>Sender</Type><Code>DBInstanceNotFound</Code>"
              "<Message>DBInstance x not found.</Message></Error><RequestId>r-1</RequestId>"
              "</ErrorResponse>"),
       false, "DBInstanceNotFound", "DBInstance x not found.", "r-1"},
      {Answer(400,
              "<Response><Errors><Error><Code>InvalidInstanceID.Malformed</Code><Message>bad"
              "</Message></Error></Errors><RequestID>r-2</RequestID></Response>"),
       false, "InvalidInstanceID.Malformed", "bad", "r-2"},
      {Answer(503, "<html>busy</html>", "x-amzn-RequestId", "r-3"), false, "SerializationError",
       "503 Status", "r-3"},
      {Answer(400, R"({"__type":"com.amazonaws.ssm#ParameterNotFound","message":"none"})",
              "x-amzn-RequestId", "r-4"),
       true, "ParameterNotFound", "none", "r-4"},
      {Answer(400, R"({"Message":"slow down"})", "x-amzn-ErrorType",
              "ThrottlingException:http://internal.amazon.com/"),
       true, "ThrottlingException", "slow down", ""},
      {Answer(502, "", "", ""), true, "SerializationError", "502 Status", ""},
  };
  for (const Case& c : cases) {
    APIError e = c.json ? ParseJSONError(c.resp) : ParseQueryError(c.resp);
    EXPECT_EQ(e.code, c.code) << c.resp.body;
    EXPECT_EQ(e.message, c.message) << c.resp.body;
    EXPECT_EQ(e.request_id, c.request_id) << c.resp.body;
  }
  EXPECT_TRUE(IsThrottleCode("ThrottlingException"));
  EXPECT_TRUE(IsThrottleCode("RequestLimitExceeded"));
  EXPECT_FALSE(IsThrottleCode("AccessDeniedException"));
}

}  // namespace
}  // namespace qx::aws
