// The connection loop's backend calls against the fake HTTPS backend.
#include "metricagent/connect_backend.h"

#include <gtest/gtest.h>

#include <memory>

#include "testbed/fake_https.h"
#include "xnet/http.h"

namespace qx::metricagent {
namespace {

using testbed::Respond;

// Points the process-wide default transport and base URL at the fake server, trusting its CA and
// using no proxy, so the real API client runs unchanged against queued replies.
class Backend : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = std::make_shared<xnet::Transport>();
    t->proxy = xnet::ProxyKind::kNone;
    t->tls = xnet::TLSConfig{};
    t->tls->root_cas = srv_.ca_pem();
    t->pool = xnet::NewConnPool();
    saved_ = xnet::DefaultTransport();
    xnet::SetDefaultTransport(t);
    api_client::SetBaseURL(srv_.url());
    api_ = std::make_unique<APICredentials>(api_client::Client::NewClient("tok"));
  }
  // The default transport outlives the fixture, so the earlier one is put back for whatever test
  // runs next.
  void TearDown() override { xnet::SetDefaultTransport(saved_); }

  testbed::FakeHttps srv_;
  std::shared_ptr<const xnet::Transport> saved_;
  std::unique_ptr<APICredentials> api_;
};

TEST_F(Backend, CredentialsWithTheirSourceAndStatus) {
  // Replies are consumed in call order: the first fetch, the second fetch, then the store.
  srv_.Enqueue(Respond(200, R"({"user":"u","pass":"p","db":"d"})",
                       {{"X-Qx-Meta-Credential-Type", "environment"}}));
  srv_.Enqueue(Respond(404, R"({"message":"no credentials"})"));
  srv_.Enqueue(Respond(200));

  CredentialsBackend::Response resp;
  Creds got;
  ASSERT_FALSE(api_->GetCredentials(12, "pgsql", &got, &resp));
  EXPECT_EQ(got, (Creds{{"user", "u"}, {"pass", "p"}, {"db", "d"}}));
  EXPECT_TRUE(resp.received);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.credential_type, "environment");

  got.clear();
  EXPECT_TRUE(api_->GetCredentials(12, "pgsql", &got, &resp));
  EXPECT_TRUE(resp.received);
  EXPECT_EQ(resp.status, 404);
  // The same resp still held "environment" from the first call, so this checks that each call
  // resets it.
  EXPECT_EQ(resp.credential_type, "");

  ASSERT_FALSE(api_->SetCredentials(12, "pgsql", {{"user", "quorlax"}, {"pass", "x"}}, &resp));
  EXPECT_EQ(resp.status, 200);

  auto reqs = srv_.requests();
  // Three calls, three requests: the 404 is not retried at this level; retrying belongs to the
  // connection loop.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/v2/hosts/12/credentials?type=pgsql");
  EXPECT_EQ(reqs[2].method, "PUT");
  EXPECT_EQ(reqs[2].target, "/v2/hosts/12/credentials?type=pgsql");
  // The call gives user before pass, but the body carries the keys in sorted order.
  EXPECT_EQ(reqs[2].body, R"({"pass":"x","user":"quorlax"})");
}

TEST_F(Backend, AssertsGoOneByOne) {
  api_client::Assert a;
  a.Host = 12;
  a.Condition = "agent.db.connection";
  a.Severity = "warn";
  a.Passed = true;
  a.Message = "Connected to the database successfully.";
  // No reply is queued here, so the test relies on the fake's answer to an empty queue counting as
  // success.
  ASSERT_FALSE(api_->CreateAsserts({a}));
  auto reqs = srv_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v2/asserts/asserts");
  EXPECT_NE(reqs[0].body.find(R"("message":"Connected to the database successfully.")"),
            std::string::npos)
      << reqs[0].body;
}

}  // namespace
}  // namespace qx::metricagent
