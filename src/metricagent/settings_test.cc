/*
 * Checks the small steps of the agent's set-up one at a time: id and whitelist parsing, metric
 * names, bindings, credentials paths, host tags, runner options, the restart after a panic and the
 * backend adapter. Tests of several inputs are tables with exact results. The object-name, restart
 * and adapter tests also write process-wide values (digest_metrics, the runner options, the API
 * base URL), which have to be in place before the call under test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "api_client/client.h"
#include "config/config.h"
#include "dbagent/options.h"
#include "metricagent/adapters.h"
#include "metricagent/options.h"
#include "metricagent/robust.h"
#include "metricagent/sampling.h"
#include "metricagent/settings.h"
#include "metricagent/whitelist.h"
#include "rt/chan.h"
#include "rt/panic.h"
#include "testbed/fake_https.h"

namespace qx::metricagent {
namespace {

// The length decides first: exactly 16 characters are read as hex, so "0000000000000042" is 0x42 =
// 66, while "42" is decimal 42. Other lengths fall back to hex when decimal fails: "ff" gives 255.
TEST(ParseQueryIDTest, SixteenCharactersAreHexOthersDecimalThenHex) {
  struct Case {
    std::string text;
    uint64_t id;
    std::string error;  // empty: ok
  } cases[] = {
      {"0123456789abcdef", 0x0123456789abcdefULL, ""},
      {"0000000000000042", 0x42, ""},  // 16 characters: never decimal
      {"ffffffffffffffff", 0xffffffffffffffffULL, ""},
      {"42", 42, ""},
      {"ff", 255, ""},
      {"0", 0, ""},
      {"00", 0, ""},
      {"18446744073709551615", 18446744073709551615ULL, ""},
      // Too big as decimal, then not hexadecimal either.
      {"18446744073709551616", 0,
       "strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
      {"0x1f", 0, "strconv.ParseUint: parsing \"0x1f\": invalid syntax"},
      {"", 0, "strconv.ParseUint: parsing \"\": invalid syntax"},
      {"-1", 0, "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {" 42", 0, "strconv.ParseUint: parsing \" 42\": invalid syntax"},
      {"0123456789abcdeg", 0, "strconv.ParseUint: parsing \"0123456789abcdeg\": invalid syntax"},
  };
  for (const Case& c : cases) {
    auto got = parseQueryID(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
      EXPECT_EQ(got.value(), c.id) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// The separator is comma plus blank, so "1,2" stays one piece and fails. 12 is in its unset list
// to catch a parser that skips the comma.
TEST(SampleTextWhitelistTest, PiecesSplitOnlyAtCommaBlankAndStopAtTheFirstBadOne) {
  struct Case {
    std::string text;
    std::vector<uint64_t> set;
    std::vector<uint64_t> unset;
  } cases[] = {
      {"1, 2", {1, 2}, {}},
      {"1,2", {}, {1, 2, 12}},  // one piece "1,2", which fails
      {"0123456789abcdef, 42, ff, 0", {0x0123456789abcdefULL, 42, 255, 0}, {}},
      {"5, zz, 6", {5}, {6}},  // ids before the bad piece stay
      {"7, ", {7}, {}},        // the empty last piece fails after 7 was added
      {"", {}, {0}},
  };
  for (const Case& c : cases) {
    SampleTextWhitelistStore store;
    FillSampleTextWhitelist(c.text, &store);
    for (uint64_t id : c.set) EXPECT_TRUE(store.Get(id)) << c.text << " " << id;
    for (uint64_t id : c.unset) EXPECT_FALSE(store.Get(id)) << c.text << " " << id;
  }
  SampleTextWhitelistStore store;
  // Storing false is the same to Get() as never having stored the id.
  store.Set(9, false);
  EXPECT_FALSE(store.Get(9));
}

// With digest_metrics on, a run of digits becomes one "?": "  Orders_2024 " is trimmed and
// lowercased, then 2024 turns into "?", giving "orders_?". Names with nothing left give "_", not
// an empty metric component.
TEST(ObjectNameTest, TrimScrubDigestNumbersAndUnderscoreForNothing) {
  struct Case {
    std::string name;
    bool digest_metrics;
    std::string want;
  } cases[] = {
      {"  Orders_2024 ", true, "orders_?"},
      {"  Orders_2024 ", false, "orders_2024"},
      {"public.Users", true, "public_users"},
      {"   ", true, "_"},
      {"", false, "_"},
      {"\t\n", true, "_"},
      {"!!!", true, "_"},
      {"t1", true, "t?"},
  };
  bool saved = dbagent::GlobalOptions().digest_metrics;
  for (const Case& c : cases) {
    dbagent::GlobalOptions().digest_metrics = c.digest_metrics;
    EXPECT_EQ(ObjectNameToMetricComponent(c.name), c.want) << "[" << c.name << "]";
  }
  dbagent::GlobalOptions().digest_metrics = saved;
}

TEST(BindingTest, NormalisedUnusableKeptNamespaceRefused) {
  auto ok = NormaliseBinding("::1:5432,::ffff:10.0.0.1:6432");
  ASSERT_TRUE(ok.ok());
  ASSERT_TRUE(ok.value().has_value());
  EXPECT_EQ(*ok.value(), "[::1]:5432,10.0.0.1:6432");

  // One host name makes the whole list unusable, although the first entry is fine; that is a
  // successful result without a value, not an error.
  auto unusable = NormaliseBinding("127.0.0.1:5432,db.example:5432");
  ASSERT_TRUE(unusable.ok());
  EXPECT_FALSE(unusable.value().has_value());

  auto ns = NormaliseBinding("blue@(127.0.0.1:5432)");
  ASSERT_FALSE(ns.ok());
  EXPECT_EQ(ns.error().message(), "invalid binding namespace blue@(127.0.0.1:5432)");
}

TEST(CredentialsFileTest, HostIdThenHostType) {
  EXPECT_EQ(FillCredentialsPlaceholders("/etc/creds-%t-%h.json", 17, "pgsql"),
            "/etc/creds-pgsql-17.json");
  // "33" is host id 3 filled in twice.
  EXPECT_EQ(FillCredentialsPlaceholders("%h%h/%t", 3, "pgsql"), "33/pgsql");
  // A host type containing "%h" is not filled again.
  EXPECT_EQ(FillCredentialsPlaceholders("%t", 3, "x%hy"), "x%hy");
  EXPECT_EQ(FillCredentialsPlaceholders("/plain.json", 3, "pgsql"), "/plain.json");
}

// The bad tag comes second, so the check has to go past a good one, and the message still lists
// both. A comma inside a tag is allowed.
TEST(HostTagsTest, OnlyLettersDigitsAndHashUnderscoreCommaDash) {
  EXPECT_FALSE(CheckHostTags({"prod", "eu-west_1", "#team,a"}));
  for (std::string bad : {"two words", "", "ümlaut", "a.b", "x:y"}) {
    rt::Error err = CheckHostTags({"ok", bad});
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.message(), "Invalid host-tags value [ok " + bad + "]");
  }
}

TEST(RunnerOptionsTest, FromTheOptionsWithStacksAndNoDelay) {
  robustly::RunOptions o = MakeRunOptions(2.5, std::chrono::seconds(7));
  EXPECT_EQ(o.RateLimit, 2.5);
  EXPECT_EQ(o.Timeout, std::chrono::seconds(7));
  EXPECT_EQ(o.RetryDelay, rt::Duration(0));
  EXPECT_TRUE(o.PrintStack);
  EXPECT_TRUE(static_cast<bool>(o.Logger));
}

TEST(ConfigInitTest, AnOptionSetWithoutNamePanics) {
  config::Config cfg;
  try {
    ConfigInit(cfg, "");
    FAIL() << "no panic";
  } catch (const rt::Panic& p) {
    EXPECT_EQ(p.value(), "Config not set");
  }
}

TEST(GoRobustTest, BodyRunsAgainAfterAPanic) {
  ProcessSettings().runner = MakeRunOptions(100, std::chrono::seconds(1));
  // The counter is shared and the signal copied into the body, because the body may still be
  // running when the test returns and must not refer to its locals.
  auto runs = std::make_shared<std::atomic<int>>(0);
  rt::Signal done;
  GoRobust("robustTest", [runs, done] {
    // The first run panics before it reaches Close(), so the wait below can succeed only if the
    // body is run again.
    if (++*runs == 1) rt::RaisePanic("first run fails");
    done.Close();
  });
  ASSERT_TRUE(done.WaitFor(std::chrono::seconds(30)));
  EXPECT_EQ(runs->load(), 2);
}

TEST(BackendAdapterTest, StatusesAndErrorsPassThrough) {
  testbed::FakeHttps fake(testbed::FakeHttps::Options{.tls = false});
  api_client::SetBaseURL(fake.url());
  BackendAdapter a(api_client::Client::NewClient("t"));

  // Answers are queued ahead and used in order, one for each call.
  fake.Enqueue(testbed::Respond(200));
  checkin::Backend::Reply reply;
  EXPECT_FALSE(a.CheckIn(5, "agent", api_client::AgentStatus{}, &reply));
  EXPECT_FALSE(reply.no_response);
  EXPECT_EQ(reply.status_code, 200);
  EXPECT_EQ(reply.status, "200 OK");

  fake.Enqueue(testbed::Respond(204));
  int code = 0;
  std::string status;
  EXPECT_FALSE(a.ReportVariables(5, {{"a", "b"}}, &code, &status));
  EXPECT_EQ(code, 204);

  // Create() has no status to hand back, so a 500 has to come out as an error that names it.
  fake.Enqueue(testbed::Respond(500));
  api_client::Event ev;
  ev.Type = "test";
  rt::Error err = a.Create(ev);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("500"), std::string::npos) << err.message();
  EXPECT_EQ(ev.Group, "");  // the caller's event is left as it was

  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/v2/hosts/5/agents/agent/checkin");
  EXPECT_EQ(reqs[1].path, "/v2/hosts/5/variables");
  EXPECT_EQ(reqs[2].path, "/v2/events");
}

}  // namespace
}  // namespace qx::metricagent
