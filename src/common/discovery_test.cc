/*
 * Pins the order and content of the connection candidates, their scores, the pruning after a
 * failed attempt and the wording of the log lines. Most tests walk a table of inputs and expected
 * values, with a trace label that names the failing row. Candidate lists are turned into short
 * strings first, so that one comparison covers order, duplicates and removed entries. Tests that
 * read log lines put a capturing sink in place for their scope, which changes the level and sink
 * of the whole process until the scope ends.
 */
#include "common/discovery.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dbcontrol/pq/error.h"
#include "gtest/gtest.h"
#include "log/log.h"

namespace qx::common {
namespace {

using namespace discovery_internal;

const std::vector<std::string> kUsers = {"postgres"};
// Holds one entry, the empty password, which shows as nothing after the slash, as in "postgres/".
const std::vector<std::string> kPasswords = {""};

// "host:port user/pass" for each candidate, "-" for a removed one.
std::vector<std::string> Show(const std::vector<Creds>& list) {
  // A removed candidate still takes a place in the result, so the expected lists also prove that
  // pruning shifts no index. A missing key prints as an empty string: a candidate with only host
  // and port reads "db1:5433 /".
  std::vector<std::string> out;
  for (const Creds& c : list) {
    if (c.empty()) {
      out.push_back("-");
      continue;
    }
    auto get = [&](const char* k) {
      auto it = c.find(k);
      return it == c.end() ? std::string() : it->second;
    };
    out.push_back(get("host") + ":" + get("port") + " " + get("user") + "/" + get("pass"));
  }
  return out;
}

// Write appends under the lock, and the view is copied into a string because the line need not
// outlive the call. Reading through lines() takes no lock, so do it only once the logging calls
// have returned.
struct CaptureSink : log::Sink {
  std::mutex mu;
  std::vector<std::string> lines;
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu);
    lines.emplace_back(line);
  }
};

// Level 6 lets the debug lines through, which the pruning test counts. The destructor puts back
// the stderr sink and level 4 as fixed values, not the settings found on entry, so captures must
// not be nested: the inner one would end the outer one's capture.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<CaptureSink>()) {
    log::SetLevel(6);
    log::SetSink(sink_);
  }
  ~LogCapture() {
    log::SetSink(log::StderrSink());
    log::SetLevel(4);
  }
  const std::vector<std::string>& lines() const { return sink_->lines; }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

TEST(Discovery, CandidateOrder) {
  struct Case {
    const char* name;
    Creds given;
    std::string bindings;
    std::vector<std::string> want;
  } cases[] = {
      {"given endpoint, extra user after the own one",
       {{"host", "127.0.0.1"}, {"port", "5432"}, {"user", "u"}, {"pass", ""}},
       "",
       {"127.0.0.1:5432 u/", "127.0.0.1:5432 postgres/"}},
      {"nothing given: binding hosts in order, unsorted",
       {},
       "127.0.0.1:5432",
       {"127.0.0.1:5432 postgres/", "::1:5432 postgres/", "localhost:5432 postgres/"}},
      {"host without port",
       {{"host", "db1"}, {"user", "u"}, {"pass", "p"}},
       "10.0.0.5:5433",
       // Stable: equal scores keep the endpoint order (the second map is
       // the first again: duplicates are not removed).
       {"db1:5433 u/p", "db1:5433 u/p", "db1:5433 u/", "db1:5433 u/", "db1:5433 postgres/",
        "db1:5433 postgres/", "db1:5433 postgres/p", "db1:5433 postgres/p", "10.0.0.5:5433 u/p",
        "10.0.0.5:5433 u/", "10.0.0.5:5433 postgres/", "10.0.0.5:5433 postgres/p"}},
      {"a credentials file gets only its own login",
       {{"host", "h"}, {"port", "1"}, {"user", "u"}, {"pass", "p"}, {"source", "file"}},
       "",
       {"h:1 u/p"}},
      {"a credentials file without a login gives nothing",
       {{"host", "h"}, {"port", "1"}, {"source", "file"}},
       "",
       {}},
      {"the binding score outweighs the given endpoint in the environment",
       {{"host", "dbhost"},
        {"port", "5432"},
        {"user", "u"},
        {"pass", "p"},
        {"source", "environment"}},
       "127.0.0.1:6432",
       {"127.0.0.1:6432 u/p", "::1:6432 u/p", "localhost:6432 u/p", "127.0.0.1:5432 u/p",
        "::1:5432 u/p", "localhost:5432 u/p", "dbhost:6432 u/p", "dbhost:5432 u/p"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> users = kUsers, passwords = kPasswords;
    // A given non-empty password joins the list after the empty one, which is why db1 is expected
    // with both "u/p" and "u/". The literal "p" has to match the password used in the table.
    if (c.given.count("pass") && !c.given.at("pass").empty()) passwords = {"", "p"};
    // With both lists empty only the given login is left, so the environment case expects "u/p" on
    // every endpoint and no postgres user.
    if (c.given.count("source") && c.given.at("source") == "environment") users = passwords = {};
    EXPECT_EQ(Show(PrioritizedEndpointVariations(c.given, c.bindings, users, passwords)), c.want);
  }
}

TEST(Discovery, EndpointVariations) {
  struct Case {
    Creds given;
    std::string bindings;
    std::vector<std::string> want;
  } cases[] = {
      // The same map twice: duplicates are not removed.
      {{{"host", "db1"}}, "10.0.0.5:5433", {"db1:5433 /", "db1:5433 /", "10.0.0.5:5433 /"}},
      {{{"host", "::1"}, {"port", "5432"}}, "", {"::1:5432 /"}},
      {{{"host", "::1"}, {"port", "5432"}},
       "127.0.0.1:5432",
       {"::1:5432 /", "127.0.0.1:5432 /", "localhost:5432 /"}},
      {{{"host", "0.0.0.0"}, {"port", "5432"}},
       "10.1.1.1:6432",
       {"0.0.0.0:5432 /", "127.0.0.1:5432 /", "127.0.0.1:6432 /", "::1:5432 /", "::1:6432 /",
        "localhost:5432 /", "localhost:6432 /", "0.0.0.0:6432 /", "10.1.1.1:5432 /",
        "10.1.1.1:6432 /"}},
      // Port 4567 counts only when it is the one binding.
      {{}, "127.0.0.1:4567,127.0.0.1:5432", {"127.0.0.1:5432 /", "::1:5432 /", "localhost:5432 /"}},
      {{}, "127.0.0.1:4567", {"127.0.0.1:4567 /", "::1:4567 /", "localhost:4567 /"}},
      {{}, "dbhost,10.0.0.1:1", {"10.0.0.1:1 /"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bindings);
    EXPECT_EQ(Show(EndpointVariations(c.given, c.bindings)), c.want);
  }
}

TEST(Discovery, ParseBindingsAndHostVariations) {
  // Host and port are joined with "|" because a host such as [::1] has colons of its own. Of the
  // five items, "dbhost" is dropped for want of a port, "a:1b" keeps the leading digit 1,
  // "db:5432:x" loses its tail and ":7" stays with an empty host.
  std::vector<std::string> got;
  for (const hostport& hp : parseBindings("dbhost,[::1]:5432,a:1b,db:5432:x,:7"))
    got.push_back(hp.host + "|" + hp.port);
  EXPECT_EQ(got, (std::vector<std::string>{"[::1]|5432", "a|1", "db|5432", "|7"}));

  using V = std::vector<std::string>;
  EXPECT_EQ(hostVariations(""), V{});
  // A plain loopback name comes first and the other two follow. The wildcard "%" and the bracketed
  // form below give the same three names in a fixed order, without their own spelling.
  EXPECT_EQ(hostVariations("::1"), (V{"::1", "127.0.0.1", "localhost"}));
  EXPECT_EQ(hostVariations("localhost"), (V{"localhost", "127.0.0.1", "::1"}));
  EXPECT_EQ(hostVariations("%"), (V{"127.0.0.1", "::1", "localhost"}));
  EXPECT_EQ(hostVariations("[::1]"), (V{"127.0.0.1", "::1", "localhost"}));
  EXPECT_EQ(hostVariations("db"), (V{"db"}));
}

// The first two rows differ only in the user, so matching the given user is worth 57 - 25 = 32.
// The remote rows spell their totals out as sums, a full match being 256 + 1 + 48 = 305.
TEST(Discovery, Scores) {
  Creds remote = {{"host", "db.example"}, {"port", "5432"}, {"user", "u"}, {"pass", "p"}};
  Creds local = {{"host", "127.0.0.1"}, {"port", "5432"}, {"user", "u"}, {"pass", ""}};
  struct Case {
    // A reference, so the given maps must be declared before the table and outlive it.
    const Creds& given;
    Creds cand;
    uint32_t want;
  } cases[] = {
      {local, {{"host", "127.0.0.1"}, {"port", "5432"}, {"user", "u"}, {"pass", ""}}, 57},
      {local, {{"host", "127.0.0.1"}, {"port", "5432"}, {"user", "postgres"}, {"pass", ""}}, 25},
      {remote,
       {{"host", "db.example"}, {"port", "5432"}, {"user", "u"}, {"pass", "p"}},
       256 + 1 + 48},
      {remote, {{"host", "db1"}, {"port", "5432"}, {"user", "u"}, {"pass", "x"}}, 192 + 1 + 32},
      {remote, {{"host", "10.0.0.1"}, {"port", "1"}, {"user", "v"}, {"pass", ""}}, 64 + 16},
      {remote, {{"host", "::1"}, {"port", "1"}, {"user", "v"}, {"pass", "x"}}, 0},
      {local, {{"host", "db1"}, {"port", "1"}, {"user", "v"}, {"pass", "x"}}, 6},
      {local, {{"host", "localhost"}, {"port", "1"}, {"user", "v"}, {"pass", "x"}}, 6},
      {local, {{"host", "10.0.0.1"}, {"port", "1"}, {"user", "v"}, {"pass", "x"}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cand.at("host") + " " + c.cand.at("user"));
    EXPECT_EQ(endpointScoreAPI(c.given, c.cand), c.want);
  }

  struct BindCase {
    const char* bindings;
    const char* host;
    const char* port;
    uint32_t want;
  } binds[] = {
      {"127.0.0.1:5432", "127.0.0.1", "5432", 1 + 16 + 32},
      {"127.0.0.1:5432", "localhost", "5432", 1 + 4 + 32},  // loopback names compare as 127.0.0.1
      {"0.0.0.0:5432", "::1", "5432", 1 + 8 + 32},          // so do local aliases in the list
      {" [::1]:6432 , 10.0.0.1:5432", "10.0.0.1", "5432", 1 + 2 + 32},
      {"10.0.0.1:6432,10.0.0.2:5432", "10.0.0.1", "5432",
       1 + 2},  // host and port on different items
      {"10.0.0.1:6432", "10.0.0.9", "6432", 1},
      {"10.0.0.1:6432", "10.0.0.9", "5432", 0},
      {"127.0.0.1:0", "127.0.0.1", "0", 16},  // port 0 is no port
      {"127.0.0.1:4464", "127.0.0.1", "70000", 16},
  };
  // The last row catches a port cut down to 16 bits: 70000 - 65536 = 4464 is the listed port, yet
  // only the 16 for the host is expected.
  for (const BindCase& b : binds) {
    SCOPED_TRACE(std::string(b.bindings) + " " + b.host + ":" + b.port);
    EXPECT_EQ(endpointScoreBinding(b.bindings, {{"host", b.host}, {"port", b.port}}), b.want);
  }
}

TEST(Discovery, DatabaseVariationsAndVariation) {
  Creds e = {{"db", "d"}, {"user", "u"}};
  // The entry's own "d" and the second empty name must both drop out, while the first empty name
  // stays as a variation.
  std::vector<std::string> names = {"", "quorlax", "d", "test", ""};
  std::vector<std::string> dbs;
  for (const Creds& c : DatabaseVariations(e, names)) dbs.push_back(c.at("db"));
  EXPECT_EQ(dbs, (std::vector<std::string>{"", "quorlax", "test"}));
  // The overlay replaces db, adds sslMode and leaves user alone; the check on e afterwards shows
  // that the base map is not changed.
  Creds v = Variation(e, {{"db", "x"}, {"sslMode", "require"}});
  EXPECT_EQ(v, (Creds{{"db", "x"}, {"user", "u"}, {"sslMode", "require"}}));
  EXPECT_EQ(e.at("db"), "d");
}

TEST(Discovery, PruneByFailureKind) {
  auto list = [] {
    return std::vector<Creds>{{{"host", "a"}, {"port", "1"}}, {{"host", "b"}, {"port", "1"}},
                              {{"host", "b"}, {"port", "1"}}, {{"host", "b"}, {"port", "2"}},
                              {{"host", "a"}, {"port", "1"}}, {{"host", "b"}, {"port", "1"}}};
  };
  LogCapture logs;
  std::vector<Creds> dns = list();
  // Gives an earlier entry the failing host, to show that pruning only looks forward: after the
  // failure at index 2, b:9 at index 1 survives while indexes 3 and 5 go, whatever their port.
  dns[1] = {{"host", "b"}, {"port", "9"}};
  PruneEndpoints(dns, 2,
                 pq::NewError(pq::ErrorKind::kHostNotFound, "dial tcp: lookup b: no such host"));
  EXPECT_EQ(Show(dns), (std::vector<std::string>{"a:1 /", "b:9 /", "b:1 /", "-", "a:1 /", "-"}));

  std::vector<Creds> refused = list();
  // The failure at index 1 is b:1, so the same pair at 2 and 5 goes and b:2 at 3 stays.
  PruneEndpoints(
      refused, 1,
      pq::NewError(pq::ErrorKind::kRefused, "dial tcp 1.2.3.4:1: connect: connection refused"));
  EXPECT_EQ(Show(refused),
            (std::vector<std::string>{"a:1 /", "b:1 /", "-", "b:2 /", "a:1 /", "-"}));

  // Other failures, whatever their text, remove nothing.
  for (const rt::Error& err :
       {pq::NewError(pq::ErrorKind::kTimeout, "dial tcp: i/o timeout"),
        rt::Error::New("connection refused"), pq::NewError(pq::ErrorKind::kNetwork, "reset")}) {
    std::vector<Creds> l = list();
    // Index 0 is a:1, which occurs again at index 4, so a wrongly recognised error would show up
    // as a "-" there.
    PruneEndpoints(l, 0, err);
    EXPECT_EQ(Show(l), Show(list()));
  }
  // One debug line for each of the two pruning failures; the other three return before logging.
  EXPECT_EQ(logs.lines().size(), 2u);
  EXPECT_NE(logs.lines()[0].find("[DEBUG] pid["), std::string::npos);
  EXPECT_NE(logs.lines()[0].find("DNS error trying to connect to b"), std::string::npos);
  EXPECT_NE(logs.lines()[1].find("Connection refused trying to connect to b:1"), std::string::npos);
}

TEST(Discovery, MaskedTexts) {
  Creds m = {{"user", "u"}, {"host", "h"}, {"port", "1"}, {"db", "d"}};
  EXPECT_EQ(LoggingDSN(m, true), "u:***@h:1/d");
  m["pass"] = "";
  EXPECT_EQ(LoggingDSN(m, true), "u:***@h:1/d");
  EXPECT_EQ(MaskPass(m).at("pass"), "***");
  m["pass"] = "x";
  EXPECT_EQ(LoggingDSN(m, true), "u:****@h:1/d");
  EXPECT_EQ(LoggingDSN(m, false), "u:x@h:1/d");
  EXPECT_EQ(MaskPass(m).at("pass"), "****");
  EXPECT_EQ(m.at("pass"), "x");
  // Masking must not add a password key to a map that had none.
  EXPECT_EQ(MaskPass({{"user", "u"}}).count("pass"), 0u);
}

TEST(Discovery, ConnectionLinesNeverShowThePassword) {
  LogCapture logs;
  Creds m = {{"user", "u"}, {"pass", "s3cret"}, {"host", "h"}, {"port", "1"}, {"db", "pgbouncer"}};
  // Variation 0 is logged without a number in front. The original db is empty and differs from
  // pgbouncer, so the note is expected; the next call passes the same name and gets only its own
  // suffix.
  LogConnSuccess(m, 0, "", "");
  LogConnSuccess(m, 3, "pgbouncer", " forcing SSL");
  pq::ErrorInfo info;
  info.code = "28P01";
  info.message = "password authentication failed";
  rt::Error server = pq::NewServerError(info);
  LogConnFailure("connection failed for ",
                 "; will try up to 4 variations to find usable connection parameters", m, server);
  LogConnFailure("(variation 2) failed for ", "", m,
                 pq::NewError(pq::ErrorKind::kRefused, "connect: refused"));
  LogConnFailure("x ", "", m, rt::Error::New("EOF"));
  // Stops the test on a wrong count, because the loop below takes two expected strings per line:
  // five lines use all ten.
  ASSERT_EQ(logs.lines().size(), 5u);
  const char* want[] = {
      "[INFO] pid[",
      "authenticated with creds u:****@h:1/pgbouncer (original db was <empty>)",
      "[INFO] pid[",
      "(variation 3) authenticated with creds u:****@h:1/pgbouncer forcing SSL",
      "[WARN] pid[",
      "connection failed for u:****@h:1/pgbouncer with *pq.Error: pq: password authentication "
      "failed; will try up to "
      "4 variations to find usable connection parameters",
      "[WARN] pid[",
      "(variation 2) failed for u:****@h:1/pgbouncer with *net.OpError: connect: refused",
      "[WARN] pid[",
      "x u:****@h:1/pgbouncer with *errors.errorString: EOF",
  };
  for (size_t i = 0; i < logs.lines().size(); ++i) {
    const std::string& line = logs.lines()[i];
    EXPECT_NE(line.find(want[2 * i]), std::string::npos) << line;
    // The sink may get the line with or without its newline, so both endings pass.
    EXPECT_TRUE(line.ends_with(want[2 * i + 1]) ||
                line.ends_with(std::string(want[2 * i + 1]) + "\n"))
        << line;
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace qx::common
