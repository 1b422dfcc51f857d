// The connection loop with a scripted connector and backend: credential
// sources, back-off, asserts, check-in and feature states, cancellation.
#include "metricagent/connect_loop.h"

#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "checkin/checkin.h"
#include "gtest/gtest.h"
#include "log/log.h"
#include "testbed/child.h"

namespace qx::metricagent {
namespace {

using namespace std::chrono_literals;

// Write and Count share the mutex because the first connection's check-in runs in its own task and
// may log while a test is counting.
struct CaptureSink : log::Sink {
  std::mutex mu;
  std::vector<std::string> lines;
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu);
    lines.emplace_back(line);
  }
  int Count(std::string_view part) {
    std::lock_guard<std::mutex> l(mu);
    int n = 0;
    // Counts lines, not occurrences: a line that contains the part twice still adds one.
    for (const auto& s : lines) n += s.find(part) != std::string::npos;
    return n;
  }
};

// One scripted backend answer to a credentials fetch.
struct Answer {
  // The defaults describe a successful 200 answer with no credentials. Clearing received simulates
  // a transport failure, while fail keeps the HTTP status but returns an error, as for a 404.
  bool received = true;
  int status = 200;
  std::string type;
  Creds creds;
  bool fail = false;
};

// Plays the answers in order and records what the loop sends back. A test that lets the loop fetch
// must script at least one answer, since front() on an empty deque is undefined; the file tests
// leave it empty because they never fetch.
struct FakeBackend : CredentialsBackend {
  std::mutex mu;
  std::deque<Answer> answers;  // the last one repeats
  int fetches = 0;
  std::vector<Creds> stored;
  int store_status = 200;
  std::vector<api_client::Assert> asserts;

  rt::Error GetCredentials(uint64_t, std::string_view type, Creds* out, Response* resp) override {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(type, "pgsql");
    ++fetches;
    Answer a = answers.front();
    // The last answer stays in the queue. With {env, env, ok}, the third fetch and all later ones
    // get ok.
    if (answers.size() > 1) answers.pop_front();
    // The response is filled in before either error return, so the loop can tell a refused
    // connection from an HTTP error. Both error paths leave the output credentials untouched.
    resp->received = a.received;
    resp->status = a.status;
    resp->credential_type = a.type;
    if (!a.received) return rt::Error::New("dial tcp: connection refused");
    if (a.fail) return rt::Errorf("status %d", a.status);
    *out = a.creds;
    return {};
  }
  rt::Error SetCredentials(uint64_t, std::string_view, const Creds& creds,
                           Response* resp) override {
    std::lock_guard<std::mutex> l(mu);
    stored.push_back(creds);
    resp->received = true;
    // A status such as 500 is still returned without an error, so the loop has to judge the status
    // code itself.
    resp->status = store_status;
    return {};
  }
  rt::Error CreateAsserts(const std::vector<api_client::Assert>& a) override {
    std::lock_guard<std::mutex> l(mu);
    // The loop is expected to send its asserts one per call, which lets the tests index them in
    // the order they were raised.
    EXPECT_EQ(a.size(), 1u);
    asserts.insert(asserts.end(), a.begin(), a.end());
    return {};
  }
};

// Connects when the map's "pass" is "good"; records every attempt.
struct FakeConnector : Connector {
  std::vector<Creds> tried;
  std::vector<Creds> admins;
  rt::Error setup_err;
  std::string HostType() override { return "pgsql"; }
  rt::Result<Creds> SetupUser(const Creds& admin, std::string_view) override {
    // The administrator credentials are recorded even when the setup is scripted to fail. On
    // success the returned role has the password that TryConnecting accepts and no "root" entry.
    admins.push_back(admin);
    if (setup_err) return setup_err;
    return Creds{{"user", "quorlax"}, {"pass", "good"}};
  }
  Attempt TryConnecting(const Creds& c, std::string_view) override {
    tried.push_back(c);
    auto it = c.find("pass");
    if (it == c.end() || it->second != "good")
      return {dbcontrol::DB(), rt::Error::New("pq: password authentication failed"), {}};
    pq::Config cfg;
    cfg.params = {{"host", "127.0.0.1"}};
    // Opening needs no server, so the attempt can return a real handle that the loop takes for a
    // working connection.
    auto db = dbcontrol::DB::Open(cfg);  // connects nothing
    EXPECT_TRUE(db.ok());
    return {std::move(db).value(), {}, c};
  }
};

class Loop : public ::testing::Test {
 protected:
  void SetUp() override {
    // Check-ins and features live outside the fixture, so both are reset before the feature is
    // registered; otherwise states from an earlier test could satisfy the expectations.
    checkin::testing::Reset();
    features::testing::Reset();
    sink_ = std::make_shared<CaptureSink>();
    log::SetSink(sink_);
    s_.host_id = 7;
    s_.backend = &backend_;
    s_.db_feature = features::Register("DB Connection", "database connection");
    // Replaces the real wait by recording its length in whole seconds. The hook runs after the
    // recording, so it receives 1 for the first wait and can change the scene for the next cycle.
    // Cancellation is reported from wait number cancel_after_ on; zero never cancels.
    s_.wait = [this](rt::Duration d, const rt::Chan<int>&) {
      waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      if (on_wait_) on_wait_(waits_.size());
      return cancel_after_ > 0 && waits_.size() >= cancel_after_;
    };
    s_.uptime = [this] { return uptime_; };
  }
  // Puts the standard sink back so that later tests do not log into this test's capture.
  void TearDown() override { log::SetSink(log::StderrSink()); }

  // May be called more than once in a test; the attempts, asserts and waits recorded so far are
  // kept.
  std::optional<Connected> Run() { return ConnectToDB(conn_, s_, std::nullopt, cancel_); }

  std::shared_ptr<CaptureSink> sink_;
  FakeBackend backend_;
  FakeConnector conn_;
  ConnectSettings s_;
  rt::Chan<int> cancel_{0};
  std::vector<int64_t> waits_;
  std::function<void(size_t)> on_wait_;
  size_t cancel_after_ = 0;
  // Well past the 300 seconds during which failures with environment credentials raise no assert;
  // a test of that grace period lowers it.
  int32_t uptime_ = 1000;
};

TEST_F(Loop, BackendCredentialsConnectAtOnce) {
  backend_.answers = {{true, 200, "api", {{"user", "u"}, {"pass", "good"}, {"db", "d"}}}};
  auto c = Run();
  ASSERT_TRUE(c);
  EXPECT_TRUE(waits_.empty());
  ASSERT_EQ(conn_.tried.size(), 1u);
  // Neither entry is in the scripted answer: the loop adds "source" from the credential type
  // header and "source_db" from the "db" member.
  EXPECT_EQ(conn_.tried[0].at("source"), "api");
  EXPECT_EQ(conn_.tried[0].at("source_db"), "d");
  ASSERT_EQ(backend_.asserts.size(), 1u);
  const api_client::Assert& a = backend_.asserts[0];
  EXPECT_TRUE(a.Passed);
  EXPECT_EQ(a.Severity, "warn");
  EXPECT_EQ(a.Condition, "agent.db.connection");
  EXPECT_EQ(a.Host, 7u);
  EXPECT_EQ(a.Message, "Connected to the database successfully.");
  EXPECT_EQ(s_.db_feature->state(), features::ServiceState::kOk);
  EXPECT_EQ(checkin::testing::Entry("connectToDB").Status, "ExitedOK");
}

// Six unanswered fetches lead to six waits before the seventh succeeds. The first fetch is
// immediate, the delays then climb through 5, 10 and 30, and 61 repeats once the table is used up.
TEST_F(Loop, UnreachableBackendBacksOffWithinTheCycle) {
  Answer down;
  down.received = false;
  Answer ok{true, 200, "api", {{"pass", "good"}}};
  backend_.answers = {down, down, down, down, down, down, ok};
  ASSERT_TRUE(Run());
  EXPECT_EQ(waits_, (std::vector<int64_t>{5, 10, 30, 61, 61, 61}));
  EXPECT_EQ(conn_.tried.size(), 1u);  // no attempt before an answer
  EXPECT_EQ(sink_->Count("ConnectToDB: dial tcp: connection refused"), 1);  // warned once
}

// A 404 is an answer, so it is not retried within the cycle. The connector is still tried with an
// empty map, which fails and raises the missing-credentials assert. The second fetch waits 5
// seconds because the back-off counts across cycles, and its success adds the second assert.
TEST_F(Loop, NotFoundEndsTheFetchAndAssertsMissingCredentials) {
  Answer missing{true, 404, "", {}, true};
  Answer ok{true, 200, "api", {{"pass", "good"}}};
  backend_.answers = {missing, ok};
  ASSERT_TRUE(Run());
  EXPECT_EQ(waits_, (std::vector<int64_t>{5}));  // the next cycle's fetch
  ASSERT_EQ(conn_.tried.size(), 2u);
  EXPECT_TRUE(conn_.tried[0].empty());
  ASSERT_EQ(backend_.asserts.size(), 2u);
  EXPECT_FALSE(backend_.asserts[0].Passed);
  EXPECT_EQ(backend_.asserts[0].Message,
            "Did not find any credentials for connecting to the database.");
  EXPECT_EQ(sink_->Count("ConnectToDB: HTTP 404 can't get credentials: status 404"), 1);
}

// The limit is exclusive. The first cycle fails at uptime 300 and raises nothing; the wait hook
// moves the uptime to 301, so the second failure raises an assert. The third cycle connects and
// adds the success assert, which makes two.
TEST_F(Loop, EnvironmentCredentialsAssertOnlyAfterFiveMinutes) {
  Answer env{true, 200, "environment", {{"pass", "bad"}, {"root", "true"}}};
  Answer ok{true, 200, "api", {{"pass", "good"}}};
  backend_.answers = {env, env, ok};
  uptime_ = 300;
  on_wait_ = [this](size_t n) {
    if (n == 1) uptime_ = 301;
  };
  ASSERT_TRUE(Run());
  EXPECT_TRUE(conn_.admins.empty());  // root environment credentials are used as they are
  ASSERT_EQ(backend_.asserts.size(), 2u);
  EXPECT_EQ(backend_.asserts[0].Message,
            "Could not connect to database using provided environment credentials: pq: password "
            "authentication failed");
  // Failures with environment credentials log no warning, even the one past the limit.
  EXPECT_EQ(sink_->Count("WARN"), 0);
}

// The states are checked inside the wait hook because they describe a loop that is still trying;
// cancelling turns the check-in from "Unfinished" into "Exited" before Run returns.
TEST_F(Loop, LaterCyclesMarkCheckinAndFeature) {
  backend_.answers = {{true, 200, "api", {{"pass", "bad"}}}};
  cancel_after_ = 1;
  on_wait_ = [this](size_t) {
    EXPECT_EQ(s_.db_feature->state(), features::ServiceState::kSetupRequired);
    EXPECT_EQ(s_.db_feature->severity(), features::ServiceStateSeverity::kError);
    EXPECT_EQ(s_.db_feature->extra(), "Can't connect to DB; check credentials");
    EXPECT_EQ(checkin::testing::Entry("connectToDB").Status, "Unfinished");
  };
  EXPECT_FALSE(Run());  // cancelled in the wait
  EXPECT_EQ(checkin::testing::Entry("connectToDB").Status, "Exited");
}

TEST_F(Loop, ClosedCancellationEndsTheRealWait) {
  Answer down;
  down.received = false;
  backend_.answers = {down};
  s_.wait = nullptr;  // the loop's own wait on the channel
  // Closed before the loop starts, so the 5-second wait ahead of the second fetch ends at once and
  // the test does not sleep.
  cancel_.Close();
  EXPECT_FALSE(Run());
  EXPECT_EQ(backend_.fetches, 1);  // the first fetch does not wait
  EXPECT_TRUE(conn_.tried.empty());
}

// The new role replaces the administrator credentials from here on: it is stored in the backend,
// used for the attempt and returned to the caller.
TEST_F(Loop, AdministratorCredentialsMakeAndStoreTheRole) {
  backend_.answers = {{true, 200, "api", {{"user", "admin"}, {"pass", "x"}, {"root", "true"}}}};
  auto c = Run();
  ASSERT_TRUE(c);
  ASSERT_EQ(conn_.admins.size(), 1u);
  ASSERT_EQ(backend_.stored.size(), 1u);
  EXPECT_EQ(backend_.stored[0].at("user"), "quorlax");
  EXPECT_EQ(c->creds.at("user"), "quorlax");
}

// Covers the two steps between fetching administrator credentials and connecting. A failure to
// make the role or to store it ends the cycle before any connection attempt.
TEST_F(Loop, RoleFailuresStartTheNextCycle) {
  backend_.answers = {{true, 200, "api", {{"pass", "x"}, {"root", "true"}}}};
  conn_.setup_err = rt::Error::New("error creating user in SetupUser: boom");
  backend_.store_status = 500;
  cancel_after_ = 1;
  EXPECT_FALSE(Run());
  ASSERT_EQ(backend_.asserts.size(), 1u);
  EXPECT_EQ(backend_.asserts[0].Message,
            "Could not setup monitoring-user using provided root credentials: error creating "
            "user in SetupUser: boom");
  EXPECT_TRUE(conn_.tried.empty());

  // The role can now be made, but storing it answers 500. The attempt list must stay empty, so a
  // role the backend has not accepted is not used to connect.
  conn_.setup_err = {};
  waits_.clear();
  cancel_after_ = 1;
  EXPECT_FALSE(Run());
  EXPECT_EQ(sink_->Count("error setting monitoring user credentials in the API (http status "
                         "500): unexpected status 500"),
            1);
  EXPECT_TRUE(conn_.tried.empty());
}

class FileLoop : public Loop {
 protected:
  void SetUp() override {
    // The base setup comes first because it installs the sink, the backend and the wait hook that
    // the file tests also rely on.
    Loop::SetUp();
    path_ = dir_.path() + "/creds.json";
    s_.credentials_file = path_;
  }
  // The temporary stream truncates the old file and closes at the end of the statement, so the
  // loop's next read sees the complete new text.
  void Write(const std::string& text) { std::ofstream(path_) << text; }
  testbed::TempDir dir_;
  std::string path_;
};

// Five reads give three attempts. The first read fails to log in, and "{}" changes nothing, so the
// second attempt repeats the same map. The number and the broken JSON are read errors, which warn
// and skip the attempt. The last read replaces only "pass", so "host" still comes from the first
// one.
TEST_F(FileLoop, IsReadBeforeEveryAttemptAndKeepsEarlierMembers) {
  Write(R"({"user": "u", "pass": "bad", "host": "h"})");
  on_wait_ = [this](size_t n) {
    if (n == 1) Write("{}");  // counts as the earlier map
    if (n == 2) Write(R"({"pass": 5})");
    if (n == 3) Write("not json");
    if (n == 4) Write(R"({"pass": "good"})");
  };
  auto c = Run();
  ASSERT_TRUE(c);
  EXPECT_EQ(waits_, (std::vector<int64_t>{5, 10, 30, 61}));
  EXPECT_EQ(backend_.fetches, 0);  // the backend is not asked
  ASSERT_EQ(conn_.tried.size(), 3u);
  EXPECT_EQ(conn_.tried[1], conn_.tried[0]);
  EXPECT_EQ(conn_.tried[2].at("host"), "h");
  EXPECT_EQ(conn_.tried[2].at("source"), "file");
  EXPECT_EQ(sink_->Count("error reading from json credentials file"), 2);
  ASSERT_EQ(backend_.asserts.size(), 3u);
  EXPECT_EQ(backend_.asserts[0].Message,
            "Could not connect to database using provided file credentials: pq: password "
            "authentication failed");
}

// Each case starts with an empty map and must leave it empty. "{}" fails here for that reason
// alone; merged into earlier credentials it is accepted.
TEST(CredentialsFile, Errors) {
  testbed::TempDir dir;
  const std::string path = dir.path() + "/c.json";
  struct Case {
    const char* text;  // nullptr: no file
    const char* want;
  } cases[] = {{nullptr, "open "},
               {"{}", "empty"},
               {"[]", "not a JSON object"},
               {"{\"a\": 1}", "value of \"a\" is not a text"},
               {"{", "invalid JSON"}};
  for (const Case& c : cases) {
    std::remove(path.c_str());
    if (c.text) std::ofstream(path) << c.text;
    Creds kept;
    rt::Error err = ReadCredentialsFile(path, kept);
    ASSERT_TRUE(err) << c.want;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // and the rest of the message may vary.
    EXPECT_EQ(err.message().rfind(c.want, 0), 0u) << err.message();
    EXPECT_TRUE(kept.empty());
  }
}

TEST_F(FileLoop, WithoutFetchConfigABadFileEndsTheProcess) {
  s_.fetch_config = false;
  Write("{}");
  // The death test matches its pattern against the child's standard error, so the capturing sink
  // has to be replaced first.
  log::SetSink(log::StderrSink());
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Run(), ::testing::ExitedWithCode(2),
              "cannot connect to db @ \\{:\\*\\*\\*@:/\\} \\+ \\{\\} : empty");
}

}  // namespace
}  // namespace qx::metricagent
