/*
 * Runs the client against a local HTTPS server and checks both sides of each exchange: the request
 * as the server recorded it and the reply, error, warning or count the caller gets. Tests queue an
 * answer with Enqueue before the call that is to receive it; without one the server still answers
 * 200. The default transport, the base URL and the client list belong to the whole process, so the
 * tests install their own transport and URL, put the transport back, and compare global statistics
 * as differences.
 */
#include "api_client/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "testbed/fake_https.h"
#include "testbed/proxies.h"
#include "xnet/http.h"
#include "xnet/netsetup.h"

namespace qx::api_client {
namespace {

using testbed::FakeHttps;
using testbed::Respond;
using ::testing::HasSubstr;

// Keeps each warning so that a test can check its exact text. Warnf locks because one client may
// log from several threads; the tests read lines without the lock, after their calls have
// returned.
class Warnings : public Logger {
 public:
  void Warnf(const std::string& m) override {
    std::lock_guard<std::mutex> l(mu);
    lines.push_back(m);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class ClientTest : public ::testing::Test {
 protected:
  // Installs a transport that uses no proxy, accepts the test server's own CA and has a fresh
  // connection pool, so no connection is carried over from an earlier test. The old default must
  // be read before it is replaced, or TearDown would have nothing to restore.
  void SetUp() override {
    auto t = std::make_shared<xnet::Transport>();
    t->proxy = xnet::ProxyKind::kNone;
    t->tls = xnet::TLSConfig{};
    t->tls->root_cas = srv_.ca_pem();
    t->pool = xnet::NewConnPool();
    saved_ = xnet::DefaultTransport();
    xnet::SetDefaultTransport(t);
    SetBaseURL(srv_.url());
    client_ = Client::NewClient("tok");
    warnings_ = std::make_shared<Warnings>();
    client_->SetLogger(warnings_);
  }
  void TearDown() override { xnet::SetDefaultTransport(saved_); }

  // Gives the newest recorded request, which is the caller's own only while no other thread is
  // sending. With nothing recorded it marks the test as failed and returns an empty record instead
  // of calling back() on an empty vector.
  testbed::RecordedRequest Last() {
    auto reqs = srv_.requests();
    EXPECT_FALSE(reqs.empty());
    return reqs.empty() ? testbed::RecordedRequest{} : reqs.back();
  }

  FakeHttps srv_;
  std::shared_ptr<const xnet::Transport> saved_;
  // Clients() holds this client too, so it and its counts outlive the fixture; GetStats() in later
  // tests still includes them.
  std::shared_ptr<Client> client_;
  std::shared_ptr<Warnings> warnings_;
};

// Runs one table row per operation and compares method, target, headers and unzipped body. An
// empty body in a row means that it is not compared there: Events.Create changes its argument, so
// the text cannot be worked out from ev beforehand, and the event is checked after the loop
// instead.
TEST_F(ClientTest, EveryOperationSendsItsRequest) {
  Event ev;
  ev.Type = "Agent Startup";
  // The largest 64-bit value shows that no digits are lost: a reader that holds numbers as doubles
  // could not keep it exact, so it travels as a string.
  ev.Digest = std::numeric_limits<uint64_t>::max();
  AgentStatus st;
  st.Pid = 7;
  std::vector<AgentFeature> features(1);
  features[0].Name = "f";
  Assert as;
  as.Host = 3;
  QuerySample sample;
  sample.Text = "select 1";
  TagsPayload tags;
  // The additions are left unset and go out as null, not as [] and not left out.
  tags.Removals = {"k"};
  struct Op {
    const char* name;
    std::function<Reply()> call;
    const char* method;
    const char* target;
    std::string body;
  };
  Client& c = *client_;
  const Op ops[] = {
      {"CheckIn", [&] { return c.Agents.CheckIn(42, "qx-pgsql-metrics", st); }, "POST",
       "/v2/hosts/42/agents/qx-pgsql-metrics/checkin", *Marshal(st)},
      {"PublishFeatures", [&] { return c.Agents.PublishFeatures(42, "a", features); }, "POST",
       "/v2/hosts/42/agents/a/features", *Marshal(features)},
      {"GetConfig", [&] { return c.Agents.GetConfig(42, "a"); }, "GET",
       "/v2/hosts/42/agents/a/config", "{}"},
      {"SendProfile",
       [&] { return c.Agents.SendProfile(42, "a", "heap", std::string("\x01p", 2)); }, "POST",
       "/v2/hosts/42/agents/a/profiles/heap", "\"AXA=\""},
      {"Asserts.Create", [&] { return c.Asserts.Create({as}); }, "POST", "/v2/asserts/asserts",
       "[" + *Marshal(as) + "]"},
      {"Events.Create", [&] { return c.Events.Create(ev); }, "POST", "/v2/events", ""},
      {"Hosts.List",
       [&] {
         // The two maps are merged into one query, sorted by key and form-encoded: b comes before
         // id, and the space in "x y" becomes a plus sign.
         return c.Hosts.List({{{"id", "42"}}, {{"b", "x y"}}});
       },
       "GET", "/v2/hosts?b=x+y&id=42", "{}"},
      {"PutConfig",
       [&] {
         return c.Hosts.PutConfig(42, {{"role", "STANDALONE"}});
       },
       "PUT", "/v2/hosts/42/config", R"({"role":"STANDALONE"})"},
      {"GetCredentials", [&] { return c.Hosts.GetCredentials(42, "pgsql"); }, "GET",
       "/v2/hosts/42/credentials?type=pgsql", "{}"},
      {"SetCredentials",
       [&] {
         return c.Hosts.SetCredentials(42, "pgsql", {{"user", "u"}});
       },
       "PUT", "/v2/hosts/42/credentials?type=pgsql", R"({"user":"u"})"},
      {"ModifyProperties",
       [&] {
         return c.Hosts.ModifyProperties(42, {{"Description", "db <one>"}});
       },
       "PUT", "/v2/hosts/42", R"({"Description":"db \u003cone\u003e"})"},
      {"ReportVariables",
       [&] {
         return c.Hosts.ReportVariables(42, {{"b", "2"}, {"a", "1"}});
       },
       "PUT", "/v2/hosts/42/variables", R"({"a":"1","b":"2"})"},
      {"ModifyTags", [&] { return c.Hosts.ModifyTags(42, tags); }, "PUT", "/v2/hosts/42/tags",
       R"({"additions":null,"removals":["k"]})"},
      {"BulkCreate",
       [&] {
         // The id 1 is expected as the string "1", while the created time 0 stays a number and the
         // empty type is still written.
         return c.Queries.BulkCreate({Query{1, 0, "", "select ?"}});
       },
       "PUT", "/v2/queries", R"([{"id":"1","created":0,"type":"","digest":"select ?"}])"},
      {"AddSamples", [&] { return c.Queries.AddSamples({sample}); }, "POST", "/v2/queries/samples",
       "[" + *Marshal(sample) + "]"},
  };
  for (const auto& op : ops) {
    SCOPED_TRACE(op.name);
    Reply r = op.call();
    ASSERT_FALSE(r.error) << r.error.message();
    ASSERT_TRUE(r.response);
    EXPECT_EQ(r.response->StatusCode, 200);
    auto req = Last();
    EXPECT_EQ(req.method, op.method);
    EXPECT_EQ(req.target, op.target);
    EXPECT_EQ(req.Header("Accept"), "application/json");
    EXPECT_EQ(req.Header("Cache-Control"), "no-cache, no-store");
    EXPECT_EQ(req.Header("Pragma"), "no-cache");
    EXPECT_EQ(req.Header("Authorization"), "Bearer tok");
    EXPECT_EQ(req.Header("User-Agent"), "quorlax-go-api-client/v0.2.4");
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    EXPECT_EQ(req.Header("Content-Encoding"), "gzip");
    EXPECT_TRUE(req.gunzip_ok);
    if (!op.body.empty()) {
      EXPECT_EQ(req.body, op.body);
    }
  }
  // The event went out with the default group and its id as text.
  EXPECT_EQ(ev.Group, "system");
  // Index 5 is the Events.Create row, counting from 0, so this breaks if a row is added above it
  // or moved.
  EXPECT_THAT(srv_.requests()[5].body, HasSubstr(R"("group":"system")"));
  EXPECT_THAT(srv_.requests()[5].body, HasSubstr(R"("digest":"18446744073709551615")"));
  EXPECT_TRUE(warnings_->lines.empty());
}

// Each block queues one answer and makes one call, so the order of the pairs matters: an extra
// request would use up the answer meant for the next check.
TEST_F(ClientTest, AnswersAreDecoded) {
  srv_.Enqueue(Respond(200, R"({"data":[{"id":42,"description":"main db"}]})"));
  auto hosts = client_->Hosts.List({{{"id", "42"}}});
  ASSERT_FALSE(hosts.error) << hosts.error.message();
  ASSERT_EQ(hosts.value.size(), 1u);
  EXPECT_EQ(hosts.value[0].ID, 42u);
  EXPECT_EQ(hosts.value[0].Description, "main db");

  srv_.Enqueue(Respond(200, R"({"user":"u","pass":"p"})", {{"X-Qx-Meta-Credential-Type", "root"}}));
  auto creds = client_->Hosts.GetCredentials(42, "pgsql");
  ASSERT_FALSE(creds.error);
  EXPECT_EQ(creds.value["user"], "u");
  EXPECT_EQ(creds.response->Header.Get("X-Qx-Meta-Credential-Type"), "root");

  srv_.Enqueue(Respond(200, testbed::Gzip(R"({"a":"1"})"), {{"Content-Encoding", "gzip"}}));
  auto cfg = client_->Agents.GetConfig(1, "a");
  ASSERT_FALSE(cfg.error) << cfg.error.message();
  EXPECT_EQ(cfg.value["a"], "1");

  // Wrong shapes and bodies that are not JSON give the decoder's error.
  srv_.Enqueue(Respond(200, R"({"data":"x"})"));
  EXPECT_THAT(client_->Hosts.List({}).error.message(), HasSubstr("cannot unmarshal string"));
  // The number under "a" has the wrong type for a string. The reader keeps that error and goes on,
  // so "b" is still stored and the caller gets both an error and a partial value.
  srv_.Enqueue(Respond(200, R"({"a":1,"b":"2"})"));
  cfg = client_->Agents.GetConfig(1, "a");
  EXPECT_TRUE(cfg.error);
  EXPECT_EQ(cfg.value["b"], "2");
  srv_.Enqueue(Respond(200, "<html>"));
  EXPECT_EQ(client_->Agents.GetConfig(1, "a").error.message(),
            "invalid character '<' looking for beginning of value");
  std::string gz = testbed::Gzip(R"({"a":"1"})");
  // A gzip stream ends with an 8-byte trailer of checksum and length. Cutting 6 bytes leaves the
  // compressed data whole but the trailer short, which must still count as a truncated answer.
  srv_.Enqueue(Respond(200, gz.substr(0, gz.size() - 6), {{"Content-Encoding", "gzip"}}));
  EXPECT_EQ(client_->Agents.GetConfig(1, "a").error.message(), "unexpected EOF");

  // An empty answer leaves the target alone, compressed or not.
  srv_.Enqueue(Respond(200, ""));
  cfg = client_->Agents.GetConfig(1, "a");
  EXPECT_FALSE(cfg.error);
  // The previous reply held an entry for "b", so an empty map here also shows that each call
  // starts from a fresh value.
  EXPECT_TRUE(cfg.value.empty());
  srv_.Enqueue(Respond(200, "", {{"Content-Encoding", "gzip"}}));
  {
    auto empty = client_->Agents.GetConfig(1, "a");
    EXPECT_FALSE(empty.error) << empty.error.message();
  }
}

TEST_F(ClientTest, StatusErrorsRedirectsAndUnexpectedPayloads) {
  srv_.Enqueue(Respond(500, R"({"a":"still decoded"})"));
  auto cfg = client_->Agents.GetConfig(1, "a");
  // The size in the error text is that of the compressed body as sent, so it is taken from the
  // recorded raw bytes and not from the JSON length.
  size_t sent = Last().raw_body.size();
  EXPECT_EQ(cfg.error.message(), "HTTP Status Code: 500 Internal Server Error [sending " +
                                     std::to_string(sent) + " bytes]");
  EXPECT_EQ(cfg.value["a"], "still decoded");
  ASSERT_TRUE(cfg.response);
  EXPECT_EQ(cfg.response->StatusCode, 500);

  Event ev;
  // 299 and 300 are the two sides of the limit: the last 2xx status is a success, the next one an
  // error.
  srv_.Enqueue(Respond(299, ""));
  EXPECT_FALSE(client_->Events.Create(ev).error);
  srv_.Enqueue(Respond(300, ""));
  EXPECT_THAT(client_->Events.Create(ev).error.message(),
              HasSubstr("HTTP Status Code: 300 Multiple Choices [sending "));

  size_t before = srv_.request_count();
  srv_.Enqueue(Respond(302, "", {{"Location", srv_.url() + "/elsewhere"}}));
  Reply r = client_->Events.Create(ev);
  EXPECT_EQ(r.error.message(),
            "Post \"" + srv_.url() + "/elsewhere\": api-client does not follow HTTP redirects");
  // Only the first request arrived, so the redirect was refused before anything was sent to the
  // new location. The error names that location, not the original URL.
  EXPECT_EQ(srv_.request_count(), before + 1);

  // The payload has 14 bytes of text, 2 unprintable bytes and 60 times x, 76 in all. The warning
  // gives the full length but quotes only the first 50 bytes, hence 34 times x, with a dot for
  // each unprintable byte and with quotes and backslashes escaped.
  srv_.Enqueue(
      Respond(200, "ok \"quoted\" \\ " + std::string("\x01\xff", 2) + std::string(60, 'x')));
  EXPECT_FALSE(client_->Events.Create(ev).error);
  ASSERT_EQ(warnings_->lines.size(), 1u);
  EXPECT_EQ(warnings_->lines[0], "POST /events unexpected payload[76] \"ok \\\"quoted\\\" \\\\ .." +
                                     std::string(34, 'x') + "\"");
}

TEST_F(ClientTest, DryRunSendsNoWritesAndCountsNothing) {
  client_->SetReadOnly(true);
  Event ev;
  ev.Score = std::nan("");  // not even written
  // Writing NaN as JSON is an error, so success here shows that the dry-run answer is given before
  // the body is encoded.
  Reply r = client_->Events.Create(ev);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.response->Status, "200 OK");
  EXPECT_EQ(client_->Hosts.ReportVariables(1, {{"a", "b"}}).response->StatusCode, 200);
  EXPECT_EQ(srv_.request_count(), 0u);
  EXPECT_EQ(client_->GetStats().requests, 0u);
  {
    auto empty = client_->Agents.GetConfig(1, "a");
    EXPECT_FALSE(empty.error) << empty.error.message();
  }  // reads still go out
  EXPECT_EQ(srv_.request_count(), 1u);
  EXPECT_EQ(client_->GetStats().requests, 1u);
}

// Covers calls that fail before anything is sent. An infinite float stops the JSON writer and an
// empty host type is refused, so there is no response, the server sees no request and the
// statistics stay at zero.
TEST_F(ClientTest, BadBodiesAndArguments) {
  Event ev;
  ev.Duration = HUGE_VAL;
  Reply r = client_->Events.Create(ev);
  EXPECT_EQ(r.error.message(), "json: unsupported value: +Inf");
  EXPECT_FALSE(r.response);
  auto creds = client_->Hosts.GetCredentials(1, "");
  EXPECT_EQ(creds.error.message(), "empty host type");
  EXPECT_EQ(client_->Hosts.SetCredentials(1, "", {}).error.message(), "empty host type");
  EXPECT_EQ(srv_.request_count(), 0u);
  EXPECT_EQ(client_->GetStats().requests, 0u);
}

TEST_F(ClientTest, ReportConfigMasksSecrets) {
  ConfigData cfg;
  cfg.Elems["secret-key"] = {"hunter2", "cli", true};
  cfg.Elems["secret-empty"] = {"", "", false};
  // Has "secret" only in the middle of its name and must be sent unchanged. The empty value above
  // stays empty too, so the backend can tell an unset secret from a masked one.
  cfg.Elems["my-secret-thing"] = {"visible", "", false};
  srv_.Enqueue(Respond(200, R"({"ok":"yes"})"));
  Reply r = client_->Agents.ReportConfig(1, "a", cfg);
  ASSERT_FALSE(r.error) << r.error.message();
  auto req = Last();
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.target, "/v2/hosts/1/agents/a/config/current?version=1");
  EXPECT_EQ(req.body,
            R"({"Elems":{"my-secret-thing":{"value":"visible"},"secret-empty":{"value":""},)"
            R"("secret-key":{"value":"secret","source":"cli","sensitive":true}}})");
  // Masking must work on a copy: the caller goes on using the real value after the report.
  EXPECT_EQ(cfg.Elems["secret-key"].Value, "hunter2");
  EXPECT_TRUE(warnings_->lines.empty());  // the answer was read, not unexpected
}

TEST_F(ClientTest, StatisticsByPathAndAcrossClients) {
  // Clients from earlier tests in this process are still in the sum, so only the growth from here
  // on can be checked.
  Stats all_before = GetStats();
  client_->Hosts.ReportVariables(42, {{"a", "b"}});
  size_t hosts_bytes = Last().raw_body.size();
  Event ev;
  client_->Events.Create(ev);
  size_t events_bytes = Last().raw_body.size();
  Stats s = client_->GetStats();
  EXPECT_EQ(s.requests, 2u);
  EXPECT_EQ(s.bytes, hosts_bytes + events_bytes);
  EXPECT_EQ(s.bytes_by_path["hosts"], hosts_bytes);
  EXPECT_EQ(s.bytes_by_path["events"], events_bytes);

  auto other = Client::NewClient("t2");
  other->Queries.BulkCreate({Query{}});
  size_t queries_bytes = Last().raw_body.size();
  Stats all = GetStats();
  // Two requests from client_ and one from the second client make 3.
  EXPECT_EQ(all.requests, all_before.requests + 3);
  EXPECT_EQ(all.bytes_by_path["queries"], all_before.bytes_by_path["queries"] + queries_bytes);

  // A failed exchange is counted too.
  SetBaseURL("https://127.0.0.1:1");
  // The existing client uses the changed URL at once, since it asks for the base URL on each
  // request. The attempt raises its count from 2 to 3 although no answer came.
  EXPECT_TRUE(client_->Events.Create(ev).error);
  SetBaseURL(srv_.url());
  EXPECT_EQ(client_->GetStats().requests, 3u);
}

// Eight threads each make ten rounds of one write and one read, 8 * 10 * 2 = 160 requests. Both
// the server and the statistics must show exactly that number, so a lost update in the counters
// would be noticed.
TEST_F(ClientTest, OneClientServesManyTasks) {
  std::vector<std::thread> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Each round has its own event because Create writes to its argument; a shared one would
        // be a data race.
        Event ev;
        ev.Host = static_cast<uint64_t>(t);
        EXPECT_FALSE(client_->Events.Create(ev).error);
        {
    auto empty = client_->Agents.GetConfig(1, "a");
    EXPECT_FALSE(empty.error) << empty.error.message();
  }
      }
    });
  }
  // All threads must end before the counts are read and before the locals they captured by
  // reference go away.
  for (auto& t : tasks) t.join();
  EXPECT_EQ(srv_.request_count(), 160u);
  Stats s = client_->GetStats();
  EXPECT_EQ(s.requests, 160u);
}

// The whole path: network set-up with a proxy option, then the backend
// client on the transport it installed.
TEST(ClientNetSetupTest, RequestsGoThroughTheConfiguredProxy) {
  // NetSetup changes process-wide state, so the transport, client and direct dialer are saved here
  // and put back at the end for the tests that follow.
  auto saved_transport = xnet::DefaultTransport();
  auto saved_client = xnet::DefaultClient();
  auto saved_direct = proxy::Direct();
  testbed::FakeHttps srv;
  SetBaseURL(srv.url());
  // Made before any NetSetup call on purpose: the same client must pick up each transport
  // installed later.
  auto client = Client::NewClient("tok");

  testbed::Tinyproxy tp;
  ASSERT_FALSE(xnet::NetSetup(tp.url(), false, true));
  Event ev;
  Reply r = client->Events.Create(ev);
  ASSERT_FALSE(r.error) << r.error.message();
  // An HTTPS request passes an HTTP proxy through a CONNECT tunnel, so this log entry shows that
  // the proxy was really used.
  EXPECT_THAT(tp.Log(), HasSubstr("CONNECT 127.0.0.1:" + std::to_string(srv.port())));

  // Without proxy-uri the environment's proxies are not used.
  setenv("HTTPS_PROXY", tp.url().c_str(), 1);
  ASSERT_FALSE(xnet::NetSetup("", false, true));
  // Names under .invalid never resolve, so a direct request must fail. Had the proxy from the
  // environment been used, it would have been asked for this name and logged it.
  SetBaseURL("https://no-such-host.invalid");
  r = client->Events.Create(ev);
  unsetenv("HTTPS_PROXY");
  SetBaseURL(srv.url());
  EXPECT_TRUE(r.error);
  EXPECT_THAT(tp.Log(), ::testing::Not(HasSubstr("no-such-host")));

  testbed::Microsocks socks("agent", "pw");
  ASSERT_FALSE(xnet::NetSetup("socks5://agent:pw@" + socks.addr(), false, true));
  r = client->Events.Create(ev);
  ASSERT_FALSE(r.error) << r.error.message();
  // One request came through the HTTP proxy and one through the SOCKS5 proxy; the failed one
  // between them never got here.
  EXPECT_EQ(srv.request_count(), 2u);

  ASSERT_FALSE(xnet::NetSetup("socks5://agent:wrong@" + socks.addr(), false, true));
  r = client->Events.Create(ev);
  ASSERT_TRUE(r.error);
  EXPECT_THAT(r.error.message(), HasSubstr("rejected username/password"));
  // The error may say that the login was refused but must not repeat the password from the proxy
  // URL.
  EXPECT_THAT(r.error.message(), ::testing::Not(HasSubstr("wrong")));

  xnet::SetDefaultTransport(saved_transport);
  xnet::SetDefaultClient(saved_client);
  proxy::SetDirect(saved_direct);
}

}  // namespace
}  // namespace qx::api_client
