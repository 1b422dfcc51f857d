// The agent in local slow-log mode, as its users run it: a real server's
// log read to its end, the families on a UDP listener, digests and samples
// at a fake backend.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/aggregator/fake_aggregator.h"
#include "core/digest/pgsql/pgsql.h"
#include "core/ident/ident.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "qx_pgsql_metrics/e2e_peers.h"
#include "rt/fmt.h"
#include "testbed/child.h"
#include "testbed/fake_https.h"
#include "testbed/pg.h"

namespace qx::main {
namespace {

using testutil::ReadFile;

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path) << content;
}

uint64_t QueryID(std::string text) {
  digest::DigestResult d = pgsql::Digest(text);
  return ident::IDFromString(d.digest);
}

std::string QueryPrefix(std::string_view text) {
  return rt::Sprintf("host.queries.q.%016x", QueryID(std::string(text)));
}

// The samples the agent sent, by second: name to value, over all datagrams.
using Samples = std::map<uint32_t, std::map<std::string, double>>;

struct Event {
  int64_t second;  // of the duration entry
  std::string text;
  int64_t ns;
};

int64_t SecondOf(const std::string& line) {
  std::tm tm{};
  ::strptime(line.substr(0, 19).c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  return ::timegm(&tm);
}

// An independent pairing of the server's log: a statement entry waits under
// its process id for that process's duration entry.
std::vector<Event> PairLog(const std::string& content) {
  std::vector<Event> events;
  std::map<std::string, std::string> waiting;
  std::istringstream in(content);
  std::string line, pending;
  auto entry = [&](const std::string& e) {
    size_t pid_at = e.find(":[");
    size_t log_at = e.find("]:", pid_at);
    if (pid_at == std::string::npos || log_at == std::string::npos) return;
    std::string pid = e.substr(pid_at + 2, log_at - pid_at - 2);
    std::string rest = e.substr(log_at + 2);
    if (rest.starts_with("LOG:  statement: ")) {
      std::string text = rest.substr(17);
      if (!text.empty() && text.back() == ';') text.pop_back();
      waiting[pid] = text;
    } else if (rest.starts_with("LOG:  duration: ") && waiting.contains(pid)) {
      std::string ms = rest.substr(16, rest.find(" ms") - 16);
      size_t dot = ms.find('.');
      int64_t ns = std::stoll(ms.substr(0, dot)) * 1000000 +
                   std::stoll((ms.substr(dot + 1) + "000000").substr(0, 6));
      events.push_back({SecondOf(e), waiting[pid], ns});
      waiting.erase(pid);
    }
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '\t') {
      pending += " " + line;
      continue;
    }
    if (!pending.empty()) entry(pending);
    pending = line;
  }
  if (!pending.empty()) entry(pending);
  return events;
}

class SlowLogAgentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    testbed::PgOptions opts;
    opts.settings = {
        {"logging_collector", "on"},
        {"log_directory", "'slow''log'"},
        {"log_filename", "'postgresql-%Y%m%d-%H%M%S.log'"},
        {"log_line_prefix", "'%t:%r:%u@%d:[%p]:'"},
        {"lc_messages", "'C'"},
        {"log_timezone", "'UTC'"},
    };
    pg_ = testbed::PgCluster::Start(opts, &error).release();
    ASSERT_NE(pg_, nullptr) << error;
    // Only the application's sessions log their statements, so the log
    // holds nothing of the agent's own.
    ASSERT_EQ(pg_->Psql("CREATE ROLE app LOGIN PASSWORD 'apppw'"), 0);
    ASSERT_EQ(pg_->Psql("CREATE DATABASE shop OWNER app"), 0);
    ASSERT_EQ(pg_->Psql("ALTER ROLE app SET log_statement = 'all'"), 0);
    ASSERT_EQ(pg_->Psql("ALTER ROLE app SET log_duration = on"), 0);
  }
  static void TearDownTestSuite() {
    delete pg_;
    pg_ = nullptr;
  }

  SlowLogAgentTest() : backend_(testbed::FakeHttps::Options{.tls = false}) {
    testutil::AnswerAsEmptyAccount(backend_);
    aggr_ = testutil::UdpAggregator();
    ::setenv("PGPASSWORD", pg_->password().c_str(), 1);
  }

  std::vector<std::string> Args(const std::vector<std::string>& extra) {
    std::vector<std::string> args =
        testutil::AgentArgs(QX_PGSQL_METRICS_BIN, backend_, pg_->port(), *aggr_, dir_.path(),
                            {"--aggr-bin-proto=true", "--slow-log-source=local"});
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Points of the query families, by sample second.
  Samples Received() const {
    Samples out;
    for (const auto& p : aggr_->Packets()) {
      auto d = aggregator::fake::Decode(p.bytes);
      if (!d.ok()) continue;
      for (const auto& pt : d->points) {
        if (pt.name.starts_with("host.")) out[d->timestamp][pt.name] = pt.value;
      }
    }
    return out;
  }

  static double Sum(const Samples& s, const std::string& name) {
    double total = 0;
    for (const auto& [t, points] : s) {
      if (auto it = points.find(name); it != points.end()) total += it->second;
    }
    return total;
  }

  // Points the log directory at `dir` (absolute, or under the data
  // directory) and waits until the server has switched to it.
  void UseLogDirectory(const std::string& dir) {
    std::string literal;
    for (char c : dir) literal += c == '\'' ? std::string("''") : std::string(1, c);
    ASSERT_EQ(pg_->Psql("ALTER SYSTEM SET log_directory = '" + literal + "'"), 0);
    ASSERT_EQ(pg_->Psql("SELECT pg_reload_conf()"), 0);
    ASSERT_TRUE(testbed::WaitUntil(
        [&] {
          std::string out;
          pg_->Psql("SHOW log_directory", &out);
          return out.find(dir) != std::string::npos;
        },
        10s));
  }

  static testbed::PgCluster* pg_;
  testbed::FakeHttps backend_;
  std::unique_ptr<aggregator::fake::FakeAggregator> aggr_;
  testbed::TempDir dir_;
};

testbed::PgCluster* SlowLogAgentTest::pg_ = nullptr;

TEST_F(SlowLogAgentTest, ReadsTheServersNewestLogToItsEnd) {
  UseLogDirectory("slow'log");
  const std::string log_dir = pg_->data_dir() + "/slow'log";
  // What the name order must pass over: an older file and a directory.
  WriteFile(log_dir + "/postgresql-20000101-000000.log",
            "2000-01-01 00:00:00 UTC:1.2.3.4(1):app@shop:[1]:LOG:  statement: SELECT 'old'\n");
  std::filesystem::create_directory(log_dir + "/postgresql-99999999-999999.d");

  const std::string psql = testbed::PgBinDir() + "/psql";
  const std::string conn =
      "postgresql://app:apppw@127.0.0.1:" + std::to_string(pg_->port()) + "/shop";
  std::string a_sql, b_sql;
  for (int i = 0; i < 4; ++i) a_sql += "SELECT pg_sleep(1.05) AS slow_a;\n";
  for (int i = 0; i < 80; ++i) b_sql += "SELECT pg_sleep(0.05) AS fast_b;\n";
  WriteFile(dir_.path() + "/a.sql", a_sql);
  WriteFile(dir_.path() + "/b.sql", b_sql);
  WriteFile(dir_.path() + "/c.sql",
            "SELECT 1 AS two,\n  2 AS lines;\nSELECT 1/0 AS failed;\nSELECT 3 AS after_failure;\n"
            "/* app=web */ SELECT 1 AS tagged;\n");
  testbed::Process a = testbed::Process::Start(
      {psql, "-X", "-q", "-f", dir_.path() + "/a.sql", conn}, dir_.path() + "/a.out");
  ASSERT_EQ(testbed::RunProgram({psql, "-X", "-q", "-f", dir_.path() + "/b.sql", conn}), 0);
  ASSERT_TRUE(testbed::WaitUntil([&] { return !a.running(); }, 30s));
  testbed::RunProgram({psql, "-X", "-q", "-f", dir_.path() + "/c.sql", conn});
  std::this_thread::sleep_for(500ms);  // the logging collector's write

  const std::string query_log = dir_.path() + "/queries.csv";
  std::string out;
  ASSERT_EQ(testbed::RunProgram(Args({"--query-log=" + query_log}), &out), 0) << out;

  // The file that sorts last, then the path's end, then the final line.
  size_t file_at = out.find("Off-Host; Slow-log file: " + log_dir + "/postgresql-2");
  size_t consumed_at = out.find("Slow-log consumed, exiting");
  size_t final_at = out.find("exiting on interrupt");
  ASSERT_NE(file_at, std::string::npos) << out;
  EXPECT_LT(file_at, consumed_at) << out;
  EXPECT_LT(consumed_at, final_at) << out;
  std::string path = out.substr(file_at + 25, out.find('\n', file_at) - file_at - 25);
  std::vector<Event> events = PairLog(ReadFile(path));
  ASSERT_GE(events.size(), 87u) << path;

  Samples got;
  ASSERT_TRUE(testbed::WaitUntil(
      [&] {
        got = Received();
        return Sum(got, "host.totals.queries.tput") >= static_cast<double>(events.size());
      },
      10s));
  // Every second of the log flushes into the sample of the next event's
  // second (the last one into its own second plus one).
  const std::string slow_a = QueryPrefix("SELECT pg_sleep(1.05) AS slow_a");
  EXPECT_EQ(slow_a, "host.queries.q.88c74d998d1a7a7d");
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].text != "SELECT pg_sleep(1.05) AS slow_a") continue;
    int64_t next = events[i].second + 1;
    for (size_t j = i + 1; j < events.size(); ++j) {
      if (events[j].second != events[i].second) {
        next = events[j].second;
        break;
      }
    }
    double tput = 0, time_ns = 0;
    for (const Event& e : events) {
      if (e.second == events[i].second && e.text == events[i].text) {
        tput += 1;
        time_ns += static_cast<double>(e.ns);
      }
    }
    const auto& points = got[static_cast<uint32_t>(next)];
    EXPECT_EQ(points.at(slow_a + ".tput"), tput) << next;
    EXPECT_EQ(points.at(slow_a + ".time_us"), static_cast<int64_t>(time_ns) / 1000) << next;
    if (tput == 1) {
      EXPECT_EQ(points.at(slow_a + ".p99_latency_us"), events[i].ns / 1000.0);
    }
  }
  EXPECT_EQ(Sum(got, slow_a + ".slow.tput"), 4);
  EXPECT_EQ(Sum(got, slow_a + ".tput"), 4);
  EXPECT_EQ(Sum(got, QueryPrefix("SELECT pg_sleep(0.05) AS fast_b") + ".tput"), 80);
  const double n = static_cast<double>(events.size());
  EXPECT_EQ(Sum(got, "host.totals.queries.tput"), n);
  EXPECT_EQ(Sum(got, "host.dbs.shop.tput"), n);
  EXPECT_EQ(Sum(got, "host.users.app.tput"), n);
  EXPECT_EQ(Sum(got, "host.callers.127_0_0_1.tput"), n);
  EXPECT_EQ(Sum(got, "host.verbs.select.tput"), n);
  EXPECT_EQ(Sum(got, QueryPrefix("SELECT 1 AS two, 2 AS lines") + ".tput"), 1);
  EXPECT_EQ(Sum(got, QueryPrefix("SELECT 1/0 AS failed") + ".tput"), 0);
  EXPECT_EQ(Sum(got, QueryPrefix("SELECT 3 AS after_failure") + ".tput"), 1);
  EXPECT_EQ(Sum(got, "host.queries.tagged.app.web.tput"), 1);

  // The query log: private, one record per new digest.
  struct stat st {};
  ASSERT_EQ(::stat(query_log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string records = ReadFile(query_log);
  std::string first_a;
  for (const std::string& line : {ReadFile(path)}) {
    size_t at = line.find("statement: SELECT pg_sleep(1.05) AS slow_a");
    size_t start = line.rfind('\n', at);
    first_a = line.substr(start == std::string::npos ? 0 : start + 1, 19);
  }
  EXPECT_THAT(records,
              HasSubstr(first_a + " +0000 UTC," +
                        std::to_string(QueryID("SELECT pg_sleep(1.05) AS slow_a")) +
                        ",select pg_sleep(?) as slow_a,SELECT pg_sleep(1.05) AS slow_a\n"));
  EXPECT_EQ(std::count(records.begin(), records.end(), '\n'), 5) << records;

  // A sample of a slow run reached the backend.
  bool sample = false;
  std::string bodies;
  for (const auto& r : backend_.requests()) {
    if (r.path != "/v2/queries/samples") continue;
    bodies += r.body;
    sample = sample ||
             (r.body.find("\"db\":\"shop\"") != std::string::npos &&
              r.body.find("\"user\":\"app\"") != std::string::npos &&
              r.body.find("\"origin\":\"127.0.0.1:") != std::string::npos &&
              r.body.find("\"connectionId\":\"") != std::string::npos &&
              // base64 of the statement's text
              r.body.find("U0VMRUNUIHBnX3NsZWVwKDEuMDUpIEFTIHNsb3dfYQ==") != std::string::npos);
  }
  EXPECT_TRUE(sample) << bodies << out;
}

std::string Entry(std::string_view time, std::string_view client, std::string_view pid,
                  std::string_view rest) {
  return std::string(time) + " UTC:" + std::string(client) + ":app@shop:[" + std::string(pid) +
         "]:LOG:  " + std::string(rest) + "\n";
}

TEST_F(SlowLogAgentTest, OddLinesOfAHandWrittenLog) {
  testbed::TempDir abs("postgres");
  UseLogDirectory(abs.path());
  const std::string t = "2019-03-01 15:05:09";
  std::string content;
  content += std::string(70000, 'x') + "\n";
  content += "2019-03-01 14:05:09 UTC:" + std::string(60000 - 24, 'a') + "\n";
  content += Entry("2019-13-01 15:05:01", "10.9.9.9(1)", "5", "statement: SELECT 'month 13'");
  content += Entry("2019-03-01 15:05:02", "10.9.9.9(1)", "6", "statement: SELECT 'negative'");
  content += Entry("2019-03-01 15:05:02", "10.9.9.9(1)", "6", "duration: -5 ms");
  content += Entry("2019-03-01 15:05:02", "10.9.9.9(1)", "7", "statement: SELECT 'nan'");
  content += Entry("2019-03-01 15:05:02", "10.9.9.9(1)", "7", "duration: abc ms");
  content += Entry(t, "10.1.2.9(5000)", "10", "statement: SELECT 1000 AS one_second");
  content += Entry(t, "10.1.2.3(5432)", "77", "statement: SELECT * FROM items WHERE id = 5;");
  content += Entry(t, "10.1.2.9(5001)", "11", "statement: SELECT 999 AS almost");
  content += Entry(t, "10.1.2.9(5000)", "10", "duration: 1000.000 ms");
  content += Entry(t, "10.1.2.3(5432)", "77", "duration: 0.731 ms");
  content += Entry(t, "10.1.2.9(5001)", "11", "duration: 999.999 ms");
  content += Entry(t, "10.1.2.9(5002)", "12", "statement: SELECT 1001 AS little");
  content += Entry(t, "10.1.2.9(5002)", "12", "duration: 1.001 ms");
  content += Entry("2019-03-01 15:05:20", "10.1.2.9(5003)", "13", "statement: SELECT 'lone'");
  content += Entry("2019-03-01 15:05:20", "10.1.2.9(5003)", "13", "duration: 2 ms");
  WriteFile(abs.path() + "/zzzz-last.log", content);

  std::string out;
  auto started = std::chrono::steady_clock::now();
  const std::string no_log = dir_.path() + "/missing/queries.csv";
  ASSERT_EQ(testbed::RunProgram(Args({"--query-log=" + no_log}), &out), 0) << out;
  EXPECT_THAT(out, HasSubstr("Couldn't open query log \"" + no_log + "\": open " + no_log));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_THAT(out, HasSubstr("Off-Host; Slow-log file: " + abs.path() + "/zzzz-last.log\n"));
  EXPECT_THAT(out, HasSubstr("[WARN] pid["));
  EXPECT_THAT(out, HasSubstr("Slow-log: line 1 longer than 65536 bytes skipped"));
  EXPECT_THAT(out, HasSubstr("cannot parse time: \"2019-13-01 15:05:01 UTC:10.9.9.9(1)"));
  EXPECT_THAT(out, HasSubstr("cannot parse query duration: \"2019-03-01 15:05:02 "
                             "UTC:10.9.9.9(1):app@shop:[6]:LOG:  duration: -5 ms\""));
  EXPECT_THAT(out, HasSubstr("cannot parse query duration: \"2019-03-01 15:05:02 "
                             "UTC:10.9.9.9(1):app@shop:[7]:LOG:  duration: abc ms\""));

  Samples got;
  ASSERT_TRUE(testbed::WaitUntil(
      [&] {
        got = Received();
        return Sum(got, "host.totals.queries.tput") >= 5;
      },
      10s));
  const uint32_t next = 1551452720;  // 15:05:20, the next event's second
  const auto& p = got[next];
  const std::string example = "host.queries.q.4f9b833ee040e276";
  EXPECT_EQ(example, QueryPrefix("SELECT * FROM items WHERE id = 5"));
  EXPECT_EQ(p.at(example + ".tput"), 1);
  EXPECT_EQ(p.at(example + ".time_us"), 731);
  EXPECT_EQ(p.at(example + ".p99_latency_us"), 731);
  EXPECT_EQ(p.at("host.callers.10_1_2_3.tput"), 1);
  EXPECT_EQ(p.at("host.totals.queries.latency.band_0000500us_0001000us.count"), 1);
  EXPECT_EQ(p.at("host.totals.queries.latency.band_0640000us_1000000us.count"), 2);
  EXPECT_EQ(p.at(QueryPrefix("SELECT 1000 AS one_second") + ".slow.tput"), 1);
  EXPECT_FALSE(p.contains(QueryPrefix("SELECT 999 AS almost") + ".slow.tput"));
  EXPECT_EQ(p.at(QueryPrefix("SELECT 1001 AS little") + ".time_us"), 1001);
  // The lone last event, in its own second plus one.
  EXPECT_EQ(got[next + 1].at(QueryPrefix("SELECT 'lone'") + ".tput"), 1);
  EXPECT_EQ(Sum(got, "host.totals.queries.tput"), 5);
}

TEST_F(SlowLogAgentTest, MissingLogDirectoryIsFatal) {
  UseLogDirectory("/nonexistent/qx-slow-log");
  std::string out;
  EXPECT_EQ(testbed::RunProgram(Args({}), &out), 1) << out;
  EXPECT_THAT(out, HasSubstr("[FATAL] pid["));
  EXPECT_THAT(out, HasSubstr("log_directory variable not found in the db: "));
  EXPECT_THAT(out, HasSubstr("/nonexistent/qx-slow-log"));
  // Without settings captures there is nothing to wait for.
  out.clear();
  EXPECT_EQ(testbed::RunProgram(Args({"--show-variables=0"}), &out), 1) << out;
  EXPECT_THAT(out,
              HasSubstr("log_directory variable not found in the db: log_directory var not found"));
}

TEST_F(SlowLogAgentTest, InterruptMidFileEndsCleanly) {
  testbed::TempDir abs("postgres");
  UseLogDirectory(abs.path());
  std::string content;
  for (int i = 0; i < 400000; ++i) {
    std::string t = rt::Sprintf("2019-03-01 %02d:%02d:%02d", i / 3600 % 24, i / 60 % 60, i % 60);
    content += Entry(t, "10.1.2.3(5432)", "7", "statement: SELECT " + std::to_string(i % 7));
    content += Entry(t, "10.1.2.3(5432)", "7", "duration: 0.5 ms");
  }
  WriteFile(abs.path() + "/zzzz-big.log", content);
  const std::string log = dir_.path() + "/agent.log";
  testbed::Process agent = testbed::Process::Start(Args({}), log);
  ASSERT_TRUE(testbed::WaitUntil(
      [&] { return ReadFile(log).find("Off-Host; Slow-log file:") != std::string::npos; }, 30s))
      << ReadFile(log);
  ::kill(agent.pid(), SIGINT);
  int status = 0;
  ASSERT_TRUE(
      testbed::WaitUntil([&] { return ::waitpid(agent.pid(), &status, WNOHANG) != 0; }, 15s))
      << ReadFile(log);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(log);
  EXPECT_THAT(ReadFile(log), HasSubstr("exiting on interrupt"));
  EXPECT_THAT(ReadFile(log), Not(HasSubstr("send on closed channel")));
  // Stopped before the end: not every second of the file was flushed.
  EXPECT_LT(Sum(Received(), "host.totals.queries.tput"), 400000);
}

}  // namespace
}  // namespace qx::main
