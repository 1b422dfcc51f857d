/*
 * Runs SendQuerySamples in a thread between two fake HTTP servers, one as the backend and one as
 * the gateway, and judges it by request bodies, check-in status and captured log lines. Samples go
 * in through a buffered channel and ticks through an unbuffered one, so a test paces the sender
 * cycle by cycle. A test changes sender_ before Start(), because the thread reads it by reference.
 * A request that has arrived does not prove that its cycle is over; a further Tick() does.
 */
#include "metricagent/samplelink_sender.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api_client/client.h"
#include "api_client/json.h"
#include "checkin/checkin.h"
#include "metricagent/options.h"
#include "metricagent/samplelink_test_util.h"
#include "metricagent/settings.h"
#include "metricagent/whitelist.h"
#include "security_gateway/client/client.h"
#include "testbed/fake_https.h"
#include "xnet/http.h"

namespace qx::metricagent {
namespace {

using api_client::QuerySample;
using nlohmann::json;
using testbed::FakeHttps;
using testbed::Respond;

constexpr char kSummary[] = "query samples (";

QuerySampleRef Sample(uint64_t id, std::string text) {
  auto s = std::make_shared<QuerySample>();
  s->Query = id;
  s->Host = 17;
  s->Text = std::move(text);
  return s;
}

// The samples of one backend request.
json Posted(const testbed::RecordedRequest& r) {
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v2/queries/samples");
  return json::parse(r.body);
}

std::string TextOf(const json& sample) {
  if (sample["text"].is_null()) return "<none>";
  std::string text;
  EXPECT_TRUE(api_client::Base64Decode(sample["text"].get<std::string>(), &text));
  return text;
}

// Runs the sender against a fake backend and a fake gateway (plain HTTP) in
// a thread of its own; ticks go one at a time, so a tick that was taken
// means the cycle before it has finished.
class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    checkin::testing::Reset();
    auto t = std::make_shared<xnet::Transport>();
    t->proxy = xnet::ProxyKind::kNone;
    t->pool = xnet::NewConnPool();
    saved_transport_ = xnet::DefaultTransport();
    saved_client_ = xnet::DefaultClient();
    xnet::SetDefaultTransport(t);
    xnet::Client def;
    def.transport = t;
    def.timeout = std::chrono::seconds(60);
    xnet::SetDefaultClient(def);
    api_client::SetBaseURL(backend_.url());
    api_ = api_client::Client::NewClient("tok");
    client::SetBaseURL(gateway_.url());
    gw_ = client::Client::NewClient("");
    sender_.backend = &api_->Queries;
    sender_.rules.filter = pattern::New("", "secret").value();
    state_ = checkin::Start("sendQuerySamplesToAPI");
  }
  // Stops the sender first: its thread uses this object's members, and a std::thread destroyed
  // while still joinable ends the process. The defaults go back only after that, when the sender
  // can have no request under way.
  void TearDown() override {
    Stop();
    xnet::SetDefaultTransport(saved_transport_);
    xnet::SetDefaultClient(saved_client_);
  }

  void Start() {
    thread_ = std::thread([this] { SendQuerySamples(sender_, samples_, ticks_, state_); });
  }
  void Tick() { ticks_.Send(std::chrono::system_clock::now()); }
  // May be called again: a test that closed the ticks or joined the thread itself still passes
  // through here in TearDown().
  void Stop() {
    if (!ticks_.Closed()) ticks_.Close();
    if (thread_.joinable()) thread_.join();
  }

  // Members are destroyed in reverse order, so both servers outlive the clients that talk to them.
  FakeHttps backend_{FakeHttps::Options{.tls = false}};
  FakeHttps gateway_{FakeHttps::Options{.tls = false}};
  std::shared_ptr<const xnet::Transport> saved_transport_;
  xnet::Client saved_client_;
  std::shared_ptr<api_client::Client> api_;
  std::shared_ptr<client::Client> gw_;
  SampleSender sender_;
  std::shared_ptr<checkin::State> state_;
  QuerySampleChan samples_{256};
  rt::Chan<polytick::Time> ticks_{0};
  std::thread thread_;
  CapturedLog log_;
};

TEST_F(SenderTest, OneBatchPerTickOfWhatWasWaiting) {
  Start();
  samples_.Send(Sample(1, "SELECT 1"));
  samples_.Send(Sample(2, "SELECT secret"));  // the pattern filter drops it
  // An empty comment counts as no text, yet the sample is still sent, with a reason for the
  // missing text.
  samples_.Send(Sample(3, "/**/"));
  Tick();
  ASSERT_TRUE(backend_.WaitForRequests(1));
  json body = Posted(backend_.requests()[0]);
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(body[0]["query"], "1");
  EXPECT_EQ(TextOf(body[0]), "SELECT 1");
  EXPECT_EQ(body[1]["query"], "3");
  EXPECT_EQ(TextOf(body[1]), "<none>");
  EXPECT_EQ(body[1]["textEmptyReason"], "text-empty");
  EXPECT_FALSE(body[0].contains("textEmptyReason"));

  Tick();  // nothing waiting: no request
  // Taken only after the quiet cycle before it has ended, so the request count below covers that
  // cycle.
  Tick();
  EXPECT_EQ(backend_.request_count(), 1u);
  EXPECT_EQ(state_->Get(), "OK");

  Stop();
  // Three ticks are far from the 60th, so this one summary is the one logged at exit; the filtered
  // sample is not counted.
  EXPECT_EQ(log_.lines().With(kSummary).size(), 1u);
  EXPECT_EQ(log_.lines().With("sent 2 query samples (1 bundles) to API").size(), 1u);
}

TEST_F(SenderTest, SummaryEverySixtiethTickAndOnlyAfterSamples) {
  Start();
  for (int i = 0; i < 60; ++i) {
    samples_.Send(Sample(i + 1, "SELECT 1"));
    Tick();
    // Without this wait the next sample could join the batch still being collected, and the bundle
    // count would fall below 60.
    ASSERT_TRUE(backend_.WaitForRequests(i + 1));
  }
  Tick();  // the 60th cycle has finished
  EXPECT_EQ(log_.lines().With("sent 60 query samples (60 bundles) to API").size(), 1u);
  for (int i = 0; i < 120; ++i) Tick();  // two quiet minutes
  Stop();
  // The 120 empty ticks pass two more 60-tick marks, and the exit follows; none adds a line,
  // because the counts started afresh after the first summary.
  EXPECT_EQ(log_.lines().With(kSummary).size(), 1u);
}

TEST_F(SenderTest, RefusedBatchIsDroppedNotRetried) {
  backend_.Enqueue(Respond(500, "{}"));
  Start();
  samples_.Send(Sample(1, "SELECT 1"));
  samples_.Send(Sample(2, "SELECT 2"));
  Tick();
  ASSERT_TRUE(backend_.WaitForRequests(1));
  // The request may be recorded before its answer has been handled; once this tick is taken, the
  // failure is logged and the status set.
  Tick();
  EXPECT_EQ(state_->Get(), "Error");
  auto warned = log_.lines().With("error sending 2 samples to API: ");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("WARN"), std::string::npos) << warned[0];

  samples_.Send(Sample(3, "SELECT 3"));
  Tick();
  ASSERT_TRUE(backend_.WaitForRequests(2));
  json body = Posted(backend_.requests()[1]);
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(body[0]["query"], "3");
  Stop();
  // Of three samples in two batches, only the accepted batch counts: one sample, one bundle.
  EXPECT_EQ(log_.lines().With("sent 1 query samples (1 bundles) to API").size(), 1u);
}

TEST_F(SenderTest, ClosedChannelSendsWhatIsLeftAndEnds) {
  Start();
  samples_.Send(Sample(1, "SELECT 1"));
  samples_.Close();
  Tick();
  thread_.join();  // ends without another tick
  ASSERT_EQ(backend_.request_count(), 1u);
  EXPECT_EQ(Posted(backend_.requests()[0]).size(), 1u);
  EXPECT_EQ(log_.lines().With("Samples channel closed, exiting SendQuerySamplesToAPI").size(), 1u);
  EXPECT_EQ(log_.lines().With("sent 1 query samples (1 bundles) to API").size(), 1u);
}

TEST_F(SenderTest, AfterTheTickerStopsItSendsUntilTheInputCloses) {
  sender_.drain_after_stop = std::chrono::seconds(5);
  ticks_.Close();
  Start();
  // What an earlier stage passes on during shutdown still goes out.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // About 200 ms into a drain of 5 s. With no drain the sender would have returned before this
  // sample came.
  samples_.Send(Sample(1, "SELECT 1"));
  samples_.Close();
  thread_.join();
  EXPECT_EQ(backend_.request_count(), 1u);
}

TEST_F(SenderTest, ClosedTicksStillSendWhatIsWaiting) {
  // Queued before the thread starts, with drain_after_stop at zero: the sample goes out in the
  // final pass, not in a drain.
  samples_.Send(Sample(1, "SELECT 1"));
  ticks_.Close();
  Start();
  thread_.join();
  EXPECT_EQ(backend_.request_count(), 1u);
}

// An empty plan or error text leaves the field unset, so one helper builds samples with either,
// both or neither.
QuerySampleRef Explained(uint64_t id, std::string text, std::string plan, std::string err) {
  QuerySampleRef s = Sample(id, std::move(text));
  if (!plan.empty()) s->Plan = std::move(plan);
  if (!err.empty()) s->ExplainError = api_client::ExplainError{1, "E", std::move(err)};
  return s;
}

TEST_F(SenderTest, GatewayKeepsTextsPlansAndErrors) {
  sender_.gateway = &gw_->Queries;
  gateway_.Enqueue(Respond(200, R"({"hashes":["h1","h2"],"known":0,"queued":2,"overload":0})"));
  Start();
  samples_.Send(Explained(1, "SELECT 1", R"([{"Plan":{"Node Type":"Result"}}])", ""));
  samples_.Send(Explained(2, "/**/", "", ""));         // nothing to move: left alone
  samples_.Send(Explained(3, "/**/", "", "no plan"));  // only the error moves
  Tick();
  ASSERT_TRUE(backend_.WaitForRequests(1));

  // No wait is needed: the gateway is asked before the batch is posted, and the post has arrived.
  ASSERT_EQ(gateway_.request_count(), 1u);
  auto stored = json::parse(gateway_.requests()[0].body);
  EXPECT_EQ(stored, json::parse(R"([
      {"text":"SELECT 1","plan":[{"Plan":{"Node Type":"Result"}}],"planErrMsg":""},
      {"text":"","plan":null,"planErrMsg":"no plan"}])"));

  json body = Posted(backend_.requests()[0]);
  ASSERT_EQ(body.size(), 3u);
  // Hashes are matched by order among the samples that were moved, not by position in the batch:
  // the second sample is skipped, so the third gets h2.
  EXPECT_EQ(TextOf(body[0]), "QXSG:h1");
  EXPECT_EQ(TextOf(body[1]), "<none>");
  EXPECT_EQ(TextOf(body[2]), "QXSG:h2");
  for (const json& s : body) {
    EXPECT_FALSE(s.contains("plan")) << s;
    EXPECT_FALSE(s.contains("explainError")) << s;
  }
}

TEST_F(SenderTest, FailingGatewayStillSendsTheBatchWithoutTexts) {
  sender_.gateway = &gw_->Queries;
  // The warning shows samples offered against hashes received: [2/1] is a good answer one hash
  // short, hence the nil error, and [2/0] is an HTTP failure.
  struct Case {
    testbed::ScriptedResponse answer;
    std::string warning;
  } cases[] = {
      {Respond(200, R"({"hashes":["h1"]})"), "SG SaveSamples failed [2/1]: <nil>"},
      {Respond(503, "{}"), "SG SaveSamples failed [2/0]: "},
  };
  Start();
  size_t posts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    gateway_.Enqueue(c.answer);
    samples_.Send(Explained(1, "SELECT 1", R"({"Plan":{}})", "boom"));
    samples_.Send(Sample(2, "SELECT 2"));
    Tick();
    ASSERT_TRUE(backend_.WaitForRequests(++posts));
    json body = Posted(backend_.requests()[posts - 1]);
    ASSERT_EQ(body.size(), 2u);
    for (const json& s : body) {
      EXPECT_TRUE(s["text"].is_null()) << s;
      EXPECT_FALSE(s.contains("plan")) << s;
      EXPECT_FALSE(s.contains("explainError")) << s;
    }
    // Ends the cycle, so the next case's samples cannot slip into this batch.
    Tick();
    EXPECT_EQ(log_.lines().With(c.warning).size(), 1u);
  }
}

TEST_F(SenderTest, ProcessWideSenderUsesTheSetUpsValues) {
  Options& o = GlobalOptions();
  Settings& settings = ProcessSettings();
  // Text is off except for whitelisted ids: 42 keeps its text, 43 loses it, and the filter still
  // refuses 42 when the text holds "secret".
  o.disable_sampling_text = true;
  SampleTextWhitelist().Set(42, true);
  settings.filter = pattern::New("", "secret").value();
  settings.api = api_;
  settings.gateway = gw_;

  SampleSender process = ProcessSampleSender();
  EXPECT_EQ(process.backend, &api_->Queries);
  EXPECT_EQ(process.gateway, &gw_->Queries);
  QuerySample kept = *Sample(42, "SELECT 1");
  QuerySample stripped = *Sample(43, "SELECT 1");
  QuerySample refused = *Sample(42, "SELECT secret");
  EXPECT_TRUE(ApplySampleRules(process.rules, &kept));
  EXPECT_EQ(kept.Text, "SELECT 1");
  EXPECT_TRUE(ApplySampleRules(process.rules, &stripped));
  EXPECT_EQ(stripped.TextEmptyReason, "text-disabled");
  EXPECT_FALSE(ApplySampleRules(process.rules, &refused));

  o.disable_sampling_text = false;
  SampleTextWhitelist().Clear();
  settings = Settings{};
}

}  // namespace
}  // namespace qx::metricagent
