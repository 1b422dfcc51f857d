// The digest queue uploading to a fake backend through the real API client.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_client/client.h"
#include "queries/digest_queue.h"
#include "queries/service_client.h"
#include "testbed/child.h"
#include "testbed/fake_https.h"
#include "xnet/http.h"
#include "xnet/netsetup.h"

namespace qx::queries {
namespace {

using namespace std::chrono_literals;

TEST(DigestQueueBackend, PutsBatchesWithDecimalIdsAndHalvesAfterAFailure) {
  testbed::FakeHttps srv;
  auto t = std::make_shared<xnet::Transport>();
  // Connects directly and accepts the fake server's certificate through its own CA. The default
  // transport is process-wide, so the old one is saved and put back at the end.
  t->proxy = xnet::ProxyKind::kNone;
  t->tls = xnet::TLSConfig{};
  t->tls->root_cas = srv.ca_pem();
  t->pool = xnet::NewConnPool();
  auto saved = xnet::DefaultTransport();
  xnet::SetDefaultTransport(t);
  api_client::SetBaseURL(srv.url());
  std::shared_ptr<api_client::Client> client = api_client::Client::NewClient("tok");

  // Without a buffer, a tick is delivered only when the sender takes it.
  rt::Chan<int> ticks(0);
  rt::Signal quit;
  auto q = NewDigestQueue(500, 20000, 0, std::make_shared<QueriesServiceClient>(client->Queries),
                          ticks, [quit] { quit.Close(); });
  // This id does not fit a signed 64-bit integer, which is why its exact decimal text is checked
  // below.
  EXPECT_EQ(q->QueueQueryDigest({UINT64_MAX, 0, "", "SELECT ?"}), QueueStatus::kQueued);
  for (uint64_t id = 1; id < 100; ++id)
    q->QueueQueryDigest({id, 0, "", "SELECT ? FROM t" + std::to_string(id)});

  auto uploads = [&] {
    // Counts only uploads to the queries path, so other requests to the server cannot disturb the
    // waits.
    std::vector<testbed::RecordedRequest> out;
    for (auto& r : srv.requests()) {
      if (r.path == "/v2/queries") out.push_back(r);
    }
    return out;
  };
  srv.Enqueue(testbed::Respond(500, "{}"));
  ASSERT_TRUE(ticks.SendFor(1, 30s));
  // The tick is taken before the upload is made, so the request has to be waited for.
  ASSERT_TRUE(testbed::WaitUntil([&] { return uploads().size() == 1; }, 30s));
  ASSERT_TRUE(ticks.SendFor(1, 30s));
  ASSERT_TRUE(testbed::WaitUntil([&] { return uploads().size() == 2; }, 30s));

  std::vector<testbed::RecordedRequest> reqs = uploads();
  EXPECT_EQ(reqs[0].method, "PUT");
  nlohmann::json first = nlohmann::json::parse(reqs[0].body);
  // 100 digests were offered, but the first batch is limited to 64.
  ASSERT_EQ(first.size(), 64u);
  EXPECT_EQ(
      first[0],
      (nlohmann::json{
          {"id", "18446744073709551615"}, {"created", 0}, {"type", ""}, {"digest", "SELECT ?"}}));
  EXPECT_EQ(first[1]["id"], "1");
  // The failed batch is retried, halved.
  nlohmann::json second = nlohmann::json::parse(reqs[1].body);
  // 64 halves to 32. The 100 held digests are below half of 500, so the failure keeps them and the
  // same id leads again.
  ASSERT_EQ(second.size(), 32u);
  EXPECT_EQ(second[0]["id"], "18446744073709551615");

  ticks.Close();
  // Once quit is closed the sender has left its loop and uploads nothing more, so the transport
  // can be swapped back.
  EXPECT_TRUE(quit.WaitFor(30s));
  xnet::SetDefaultTransport(saved);
}

}  // namespace
}  // namespace qx::queries
