/*
 * Runs the gateway client against a fake HTTPS server and checks the request as sent, the decoded
 * answer and the errors. The fixture replaces the process-wide default HTTP client before it makes
 * the gateway client, and puts the old one back afterwards. Tests queue an answer before a call
 * that is meant to reach the server.
 */
#include "security_gateway/client/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api_client/client.h"
#include "testbed/fake_https.h"
#include "xnet/http.h"

namespace qx::client {
namespace {

using testbed::Respond;

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = std::make_shared<xnet::Transport>();
    t->proxy = xnet::ProxyKind::kNone;
    t->tls = xnet::TLSConfig{};
    // The fake server's CA serves as the root, so that the client can verify the server's
    // certificate.
    t->tls->root_cas = srv_.ca_pem();
    t->pool = xnet::NewConnPool();
    saved_ = xnet::DefaultClient();
    xnet::Client def;
    def.transport = t;
    def.timeout = std::chrono::seconds(60);
    // Must come before NewClient, which copies the default client; a later change would not reach
    // client_.
    xnet::SetDefaultClient(def);
    SetBaseURL(srv_.url());
    client_ = Client::NewClient("");
  }
  void TearDown() override { xnet::SetDefaultClient(saved_); }

  testbed::FakeHttps srv_;
  xnet::Client saved_;
  std::shared_ptr<Client> client_;
};

TEST_F(GatewayTest, SavesSamplesAndReadsHashes) {
  srv_.Enqueue(Respond(200, R"({"hashes":["h1"],"known":1,"queued":0,"overload":0})"));
  std::vector<QuerySample> samples(2);
  samples[0].Text = "select 1";
  // The blanks outside the strings must be gone from the body checked below, and the plan must
  // appear there as JSON, not as a quoted string.
  samples[0].Plan.text = "[ {\"Plan\" : {\"Node Type\": \"Result\"}} ]";
  // This sample's Plan stays empty and is expected as null, while the unset QxSgID of both samples
  // is left out altogether.
  samples[1].Text = "select 2";
  samples[1].PlanErrMsg = "no plan";
  api_client::Stats before = api_client::GetStats();
  auto r = client_->Queries.SaveSamples(samples);
  ASSERT_FALSE(r.error) << r.error.message();
  // Fewer hashes than samples come back as they are.
  EXPECT_EQ(r.value.SampleIds, std::vector<SampleID>{"h1"});
  EXPECT_EQ(r.value.Known, 1);
  auto req = srv_.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/queries/samples");
  EXPECT_THAT(req.Header("Authorization"), ::testing::StartsWith("Bearer"));
  EXPECT_EQ(req.Header("User-Agent"), "quorlax-go-sg-client/v0.1");
  EXPECT_EQ(req.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(req.Header("Cache-Control"), "no-cache, no-store");
  EXPECT_EQ(req.body,
            R"([{"text":"select 1","plan":[{"Plan":{"Node Type":"Result"}}],"planErrMsg":""},)"
            R"({"text":"select 2","plan":null,"planErrMsg":"no plan"}])");
  // The gateway's traffic is not part of the backend statistics.
  EXPECT_EQ(api_client::GetStats().requests, before.requests);
}

TEST_F(GatewayTest, ErrorsPassThrough) {
  // The body is decoded despite the error status, so the partial list must come through alongside
  // the message.
  srv_.Enqueue(Respond(503, R"({"hashes":["partial"]})"));
  auto r = client_->Queries.SaveSamples({QuerySample{"t", {}, "", ""}});
  EXPECT_EQ(r.error.message(), "HTTP Status Code: 503 Service Unavailable");
  EXPECT_EQ(r.value.SampleIds, std::vector<SampleID>{"partial"});

  // The refusal comes from check_redirect, and the message names the redirect's target, not the
  // gateway's address.
  srv_.Enqueue(Respond(307, "", {{"Location", "https://other.example/x"}}));
  r = client_->Queries.SaveSamples({});
  EXPECT_EQ(r.error.message(),
            "Post \"https://other.example/x\": sg-client does not follow HTTP redirects");

  size_t sent = srv_.request_count();
  // A plan that is not valid JSON fails before anything is sent: the request count stays the same
  // and the reply holds no response.
  QuerySample bad{"t", {"{not json"}, "", ""};
  r = client_->Queries.SaveSamples({bad});
  EXPECT_TRUE(r.error);
  EXPECT_FALSE(r.response);
  EXPECT_EQ(srv_.request_count(), sent);

  // An answer nobody decodes draws no warning without a logger (none set).
  srv_.Enqueue(Respond(200, "not json"));
  r = client_->Queries.SaveSamples({});
  EXPECT_TRUE(r.error);
}

}  // namespace
}  // namespace qx::client
