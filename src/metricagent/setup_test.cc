// The agent's set-up after option parsing, through the real program (exit
// statuses, standard error, the requests the fake backend sees) and in a
// child process for the process-wide settings it leaves behind.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/digest/settings.h"
#include "dbagent/options.h"
#include "metricagent/options.h"
#include "metricagent/prefix.h"
#include "metricagent/settings.h"
#include "metricagent/whitelist.h"
#include "rt/fmt.h"
#include "rt/panic.h"
#include "security_gateway/client/client.h"
#include "sys/locking/locking.h"
#include "testbed/child.h"
#include "testbed/fake_https.h"

namespace qx::metricagent {
namespace {

namespace fs = std::filesystem;

constexpr char kBinary[] = QX_PGSQL_METRICS_BIN;
constexpr char kToken[] = "tok-5ecret-771";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every request answered 200; the stored configuration is empty.
class SetupTest : public ::testing::Test {
 protected:
  SetupTest() : fake_(testbed::FakeHttps::Options{.tls = false}) {
    fake_.SetHandler([](const testbed::RecordedRequest& r) {
      if (r.method == "GET" && r.path.ends_with("/config")) return testbed::Respond(200, "{}");
      return testbed::Respond(200);
    });
  }

  // The options every start-up here shares, then `extra` (a later option
  // wins over an earlier one).
  std::vector<std::string> Args(const std::vector<std::string>& extra, bool token = true) {
    std::vector<std::string> args = {kBinary,
                                     "--host-id=7",
                                     "--api-uri=" + fake_.url(),
                                     "--log-type=stderr",
                                     "--lock-dir=" + dir_.path() + "/lock",
                                     "--fetch-config=false"};
    if (token) args.push_back(std::string("--api-token=") + kToken);
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  testbed::FakeHttps fake_;
  testbed::TempDir dir_;
};

TEST_F(SetupTest, FatalConditionsEndWithTheirStatus) {
  std::ofstream(dir_.path() + "/afile") << "x";
  testbed::FakeHttps failing(testbed::FakeHttps::Options{.tls = false});
  failing.SetDefault(testbed::Respond(500, "{}"));
  struct Case {
    std::vector<std::string> extra;
    int status;
    std::string words;
    bool token = true;
  } cases[] = {
      {{}, 3, "api-token flag required.", false},
      {{"--host-id=0"}, 1, "host-id flag required."},
      {{"--proxy-uri=AUTO"}, 4, "bad proxy: unknown scheme"},
      {{"--proxy-uri=ftp://proxy:21"}, 4, "bad proxy: unknown scheme ftp"},
      {{"--fetch-config=true", "--api-uri=" + failing.url()},
       7,
       "failed to get config from the API: HTTP Status Code: 500"},
      {{"--log-type=stdout"}, 1, "illegal value for --log-type:stdout"},
      {{"--log-type=file", "--log-dir=" + dir_.path() + "/afile/sub"}, 1, "[FATAL]"},
      {{"--lock-dir=" + dir_.path() + "/afile/sub"},
       5,
       "another instance appears to be running (cannot take the lock: error creating locking "
       "directory (" +
           dir_.path() + "/afile/sub): mkdir " + dir_.path() + "/afile: not a directory)"},
      {{"--api-token=a\r\nX-Evil: 1"}, 3, "api-token contains control characters", false},
      {{"--api-token=tab\tbed"}, 3, "api-token contains control characters", false},
      {{"--api-token=del\x7f"}, 3, "api-token contains control characters", false},
      {{"--proxy-uri=http://u:pw@%zz"},
       4,
       "bad proxy: parse \"http://%zz\": invalid URL escape \"%zz\""},
      {{"--binding=blue@(127.0.0.1:5432)"}, 1, "invalid binding namespace blue@(127.0.0.1:5432)"},
      {{"--strip-columns-regexp=("}, 1, "Invalid strip-columns-regexp regexp \"(\" : "},
      {{"--strip-columns-regexp-select=a)"},
       1,
       "Invalid strip-columns-regexp-select regexp \"a)\" : "},
      {{"--query-comment-pattern=[x"}, 1, "Invalid query-comment-pattern regexp \"[x\" : "},
      {{"--query-blacklist-pattern=("}, 1, "Invalid blacklist pattern: "},
      {{"--query-whitelist-pattern=a++"}, 1, "Invalid whitelist pattern: "},
      {{"--host-tags=prod,two words"}, 1, "Invalid host-tags value [prod two words]"},
      {{"--pg-vacuum-events=debug:1m"}, 1, "Bad pg-vacuum-events level \"debug\" in \"debug:1m\""},
      {{"--pg-vacuum-events=info:1m,warn:1x"},
       1,
       "Bad pg-vacuum-events duration \"1x\" in \"info:1m,warn:1x\": "},
      {{"--pg-vacuum-events=info"}, 1, "Bad pg-vacuum-events level:dur \"info\" in \"info\""},
      {{"--max-query-slots=0"}, 1, "max-query-slots must be at least 1 (got 0)"},
      {{"--max-query-slots=-3"}, 1, "max-query-slots must be at least 1 (got -3)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = Args(c.extra, c.token);
    SCOPED_TRACE(args.back());
    std::string out;
    size_t requests = fake_.request_count();
    EXPECT_EQ(testbed::RunProgram(args, &out), c.status) << out;
    EXPECT_NE(out.find(c.words), std::string::npos) << out;
    // Neither a token nor a proxy password is ever shown.
    EXPECT_EQ(out.find("X-Evil"), std::string::npos) << out;
    EXPECT_EQ(out.find("pw@"), std::string::npos) << out;
    if (c.status == 3) {
      EXPECT_EQ(fake_.request_count(), requests);
    }
  }
}

TEST_F(SetupTest, EmptyTokenEndsBeforeAnyRequestAndBeforeTheLock) {
  std::string out;
  ASSERT_EQ(testbed::RunProgram(Args({"--fetch-config=true"}, /*token=*/false), &out), 3) << out;
  EXPECT_EQ(fake_.request_count(), 0u);
  EXPECT_FALSE(fs::exists(dir_.path() + "/lock"));
}

// Holds the lock of host 7 in a child process until killed.
class LockHolder {
 public:
  explicit LockHolder(const std::string& dir) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      char ok = locking::LockProcess(dir, "qx-pgsql-metrics_7") ? 'n' : 'y';
      (void)!write(fds[1], &ok, 1);
      for (;;) pause();
    }
    close(fds[1]);
    char ok = 0;
    EXPECT_EQ(read(fds[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y');
    close(fds[0]);
  }
  ~LockHolder() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

TEST_F(SetupTest, SecondAgentForTheHostEndsWithStatus5UnlessSupervised) {
  LockHolder holder(dir_.path() + "/lock");
  testbed::ChildResult r = testbed::RunInChild([&] {
    std::vector<std::string> args = Args({});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    unsetenv("__QX_SUPERVISOR");
    execv(kBinary, argv.data());
    _exit(99);
  });
  EXPECT_EQ(r.exit_code, 5) << r.err;
  // The line goes to standard error itself, whatever the logging set-up.
  EXPECT_TRUE(r.err.ends_with("another instance appears to be running\n")) << r.err;
  // With a log file, standard error is only taken over once the lock is
  // held: the second agent's line stays on its terminal.
  std::string out;
  EXPECT_EQ(testbed::RunProgram(Args({"--log-type=file", "--log-dir=" + dir_.path()}), &out), 5);
  EXPECT_EQ(out, "another instance appears to be running\n");

  // A supervisor's child leaves the lock to the supervisor and starts.
  std::string log_path = dir_.path() + "/supervised.log";
  setenv("__QX_SUPERVISOR", "1", 1);
  testbed::Process p = testbed::Process::Start(Args({}), log_path);
  unsetenv("__QX_SUPERVISOR");
  EXPECT_TRUE(testbed::WaitUntil(
      [&] { return ReadFile(log_path).find("sent agent startup event") != std::string::npos; },
      std::chrono::seconds(60)))
      << ReadFile(log_path);
  EXPECT_EQ(ReadFile(log_path).find("another instance"), std::string::npos);
}

TEST_F(SetupTest, ProcessListShowsNoSecret) {
  // A server that never answers keeps the agent waiting in its database
  // connect, alive for the look at its command line.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string log_path = dir_.path() + "/agent.log";
  testbed::Process p = testbed::Process::Start(
      Args({"--api-token", "SECRET123", "--security-gateway=https://gw:GWPASS77@127.0.0.1:1/v1",
            "--binding=127.0.0.1:" + std::to_string(ntohs(addr.sin_port))}),
      log_path);
  ASSERT_TRUE(testbed::WaitUntil(
      [&] { return ReadFile(log_path).find("sent agent startup event") != std::string::npos; },
      std::chrono::seconds(60)))
      << ReadFile(log_path);
  std::string cmdline = ReadFile("/proc/" + std::to_string(p.pid()) + "/cmdline");
  EXPECT_EQ(cmdline.find("SECRET123"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find(kToken), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("GWPASS77"), std::string::npos) << cmdline;
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  EXPECT_NE(cmdline.find("https://gw:xxxxxxxx@127.0.0.1:1/v1"), std::string::npos) << cmdline;
  EXPECT_TRUE(p.running()) << ReadFile(log_path);
  p.Stop();
  ::close(silent);
}

nlohmann::json ReportedConfig(const std::vector<testbed::RecordedRequest>& reqs) {
  for (const auto& r : reqs) {
    if (r.method == "PUT" && r.path.ends_with("/config/current")) {
      return nlohmann::json::parse(r.body)["Elems"];
    }
  }
  return nlohmann::json();
}

TEST(StoredConfigTest, FillsOnlyUnsetOptionsAndIsReportedWithoutTheToken) {
  testbed::FakeHttps fake;  // TLS: the agent skips the certificate checks
  fake.SetHandler([](const testbed::RecordedRequest& r) {
    if (r.method == "GET" && r.path == "/v2/hosts/17/agents/qx-pgsql-metrics/config") {
      return testbed::Respond(200, R"({"max-query-slots": "123", "top-table-limit": "7",
          "top-schema-limit": "9", "dyn-sample-text": "true", "no-such-option": "1",
          "max-sample-slots": "not a number"})");
    }
    return testbed::Respond(200);
  });
  testbed::TempDir dir;
  std::string log_path = dir.path() + "/agent.log";
  setenv("QX_TOP_SCHEMA_LIMIT", "3", 1);
  testbed::Process p = testbed::Process::Start(
      {kBinary, "--host-id=17", std::string("--api-token=") + kToken, "--api-uri=" + fake.url(),
       "--skip-certs=true", "--log-type=file", "--log-dir=" + dir.path(),
       "--lock-dir=" + dir.path(), "--max-query-slots=5", "--binding=127.0.0.1:5432",
       "--host-tags=a,b#1"},
      dir.path() + "/stdout.log");
  unsetenv("QX_TOP_SCHEMA_LIMIT");
  // Stored configuration, report, check-in, start-up event, host tags.
  ASSERT_TRUE(fake.WaitForRequests(5, std::chrono::seconds(60)))
      << fake.request_count() << ReadFile(dir.path() + "/stdout.log");
  const std::string agent_log = dir.path() + "/qx-pgsql-metrics_17.log";
  ASSERT_TRUE(testbed::WaitUntil(
      [&] { return ReadFile(agent_log).find("updated host-tags") != std::string::npos; },
      std::chrono::seconds(60)))
      << ReadFile(agent_log);
  p.Stop();

  std::vector<testbed::RecordedRequest> reqs = fake.requests();
  std::vector<std::string> seen;
  for (const auto& r : reqs) seen.push_back(r.method + " " + r.path);
  std::vector<std::string> want = {
      "GET /v2/hosts/17/agents/qx-pgsql-metrics/config",
      "PUT /v2/hosts/17/agents/qx-pgsql-metrics/config/current",
      "POST /v2/hosts/17/agents/qx-pgsql-metrics/checkin",
      "POST /v2/events",
      "PUT /v2/hosts/17",
  };
  ASSERT_GE(seen.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + want.size()), want);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.raw_body.find(kToken), std::string::npos) << r.path;
    EXPECT_EQ(r.body.find(kToken), std::string::npos) << r.path;
  }

  nlohmann::json elems = ReportedConfig(reqs);
  ASSERT_TRUE(elems.is_object()) << elems;
  auto expect = [&](const std::string& option, const std::string& value,
                    const std::string& source) {
    ASSERT_TRUE(elems.contains(option)) << option;
    EXPECT_EQ(elems[option].value("value", "?"), value) << option;
    EXPECT_EQ(elems[option].value("source", ""), source) << option;
  };
  expect("max-query-slots", "5", "cmdline");
  expect("top-table-limit", "7", "api");
  expect("top-schema-limit", "3", "environ");
  expect("dyn-sample-text", "false", "");
  expect("max-sample-slots", "7500", "");
  EXPECT_EQ(elems["api-token"].value("value", ""), "xxxxx");
  EXPECT_TRUE(elems["api-token"].value("sensitive", false));

  nlohmann::json tags = nlohmann::json::parse(reqs[4].body);
  EXPECT_EQ(tags, nlohmann::json::parse(R"({"Tags": ["a", "b#1"]})"));
  EXPECT_NE(reqs[3].body.find("Agent Startup"), std::string::npos) << reqs[3].body;

  std::string log = ReadFile(agent_log);
  EXPECT_NE(log.find("qx-pgsql-metrics version 1.7.919 on host 17 starting (binding "
                     "127.0.0.1:5432), sending to [/var/run/quorlax/qx-aggregator/ipc.gob "
                     "127.0.0.1:8034] and " +
                     fake.url() + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("checkin OK"), std::string::npos) << log;
  EXPECT_NE(log.find("Host tagged as: [a b#1]"), std::string::npos) << log;
  EXPECT_NE(log.find("updated host-tags with value: [a b#1]"), std::string::npos) << log;
  EXPECT_EQ(log.find("dyn-sample-text"), std::string::npos) << log;
}

struct SettingsCase {
  std::vector<std::string> extra;
  std::function<std::string()> report;
  std::string want;
};

// Options after the shared ones, what to print of the process-wide values
// once the set-up has run, and what that must read.
const std::vector<SettingsCase>& SettingsCases() {
  static const auto* const cases = new std::vector<SettingsCase>{
      {{}, [] { return SQLCommentPrefix(); }, "/*qxopts=sampleexplain*/ "},
      {{"--tag-delimiters=:;"}, [] { return SQLCommentPrefix(); }, "/*qxopts:sampleexplain*/ "},
      {{"--sample-text-whitelist=0123456789abcdef, 42, ff, 0"},
       [] {
         auto& w = SampleTextWhitelist();
         return rt::Sprint(w.Get(0x0123456789abcdefULL), w.Get(42), w.Get(255), w.Get(0), w.Get(1));
       },
       "true true true true false"},
      {{"--sample-text-whitelist=1,2"},
       [] { return rt::Sprint(SampleTextWhitelist().Get(1), SampleTextWhitelist().Get(2)); },
       "false false"},
      {{"--binding=127.0.0.1:5432,localhost:1"},
       [] { return GlobalOptions().binding; },
       "127.0.0.1:5432,localhost:1"},
      {{"--binding=::1:5432,::ffff:10.0.0.1:6432"},
       [] { return GlobalOptions().binding; },
       "[::1]:5432,10.0.0.1:6432"},
      {{"--credentials-file=/etc/creds-%t-%h.json"},
       [] { return GlobalOptions().credentials_file; },
       "/etc/creds-pgsql-17.json"},
      {{"--max-digest-length=-1"},
       [] { return std::to_string(digest::MaxScanLength()); },
       "2147483583"},
      {{"--max-digest-length=5000000000"},
       [] { return std::to_string(digest::MaxScanLength()); },
       "2147483583"},
      {{"--max-digest-length=300"}, [] { return std::to_string(digest::MaxScanLength()); }, "300"},
      {{"--max-sample-length=0"},
       [] {
         const auto& d = dbagent::GlobalOptions();
         return rt::Sprint(d.max_sample_length, "/", d.max_important_sample_length);
       },
       "63488/63488"},
      {{"--max-sample-length=5000", "--max-important-sample-length=100"},
       [] {
         const auto& d = dbagent::GlobalOptions();
         return rt::Sprint(d.max_sample_length, "/", d.max_important_sample_length);
       },
       "5000/5000"},
      {{"--query-comment-pattern=*"},
       [] {
         const auto& s = ProcessSettings();
         return rt::Sprint(s.comment_mode, " ", s.comment_pattern != nullptr);
       },
       "true false"},
      {{"--query-comment-pattern=app=[a-z]+"},
       [] {
         const auto& s = ProcessSettings();
         return rt::Sprint(s.comment_mode, " ", s.comment_pattern != nullptr);
       },
       "true true"},
      {{},
       [] {
         const auto& s = ProcessSettings();
         return rt::Sprint(s.comment_mode, " ", s.comment_pattern != nullptr);
       },
       "false false"},
      {{"--security-gateway=https://gw.local:1237"},
       [] { return rt::Sprint(GatewayQueries() != nullptr, " ", client::BaseURL()); },
       "true https://gw.local:1237"},
      {{"--security-gateway=https://gw.local:1237", "--disable-sampling-text"},
       [] { return rt::Sprint(GatewayQueries() != nullptr); },
       "false"},
      {{"--security-gateway=https://gw.local:1237", "--disable-sampling"},
       [] { return rt::Sprint(GatewayQueries() != nullptr); },
       "false"},
      {{"--query-whitelist-pattern=^select", "--query-blacklist-pattern=secret"},
       [] {
         const auto& f = ProcessSettings().filter;
         return rt::Sprint(f.CanSample("select 1"), " ", f.CanSample("select secret"), " ",
                           f.CanSample("update t"));
       },
       "true false false"},
      {{"--dry-run"}, [] { return rt::Sprint(ProcessSettings().api->core().read_only); }, "true"},
      {{"--robust-rate=2.5", "--robust-timeout=9s"},
       [] {
         const auto& r = ProcessSettings().runner;
         return rt::Sprint(r.RateLimit, " ", rt::FormatDuration(r.Timeout), " ", r.PrintStack);
       },
       "2.5 9s true"},
  };
  return *cases;
}

constexpr std::string_view kChildFlag = "--setup-child=";
constexpr std::string_view kReportMark = "REPORT:";

// In the re-executed test program: the set-up with the case's options, then
// its report on a line of its own. A fresh process, because the set-up
// starts tasks and a fork of this threaded test would not be allowed to.
int RunSettingsCase(size_t index, const std::string& url, const std::string& lock_dir) {
  const SettingsCase& c = SettingsCases().at(index);
  config::Config cfg;
  cfg.Name = "qx-pgsql-metrics";
  cfg.Version = config::Version{"1.7.919"};
  cfg.EnvPrefix = "QX";
  cfg.Init();
  RegisterOptions(cfg, &GlobalOptions());
  dbagent::RegisterOptions(cfg, &dbagent::GlobalOptions());
  std::vector<std::string> args = {"--api-token=t",          "--api-uri=" + url,
                                   "--host-id=17",           "--log-type=stderr",
                                   "--lock-dir=" + lock_dir, "--fetch-config=false"};
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  if (rt::Error err = cfg.Parse(args)) {
    std::fprintf(stderr, "parse: %s\n", err.message().c_str());
    return 9;
  }
  dbagent::FinishParse(cfg, dbagent::GlobalOptions(), "");
  ProcessSettings().host_type = "pgsql";
  SetUp(cfg, "");
  std::string out = std::string(kReportMark) + c.report() + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  rt::Exit(0);
}

TEST(SettingsTest, ProcessWideValuesAfterTheSetUp) {
  testbed::FakeHttps fake(testbed::FakeHttps::Options{.tls = false});
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  for (size_t i = 0; i < SettingsCases().size(); ++i) {
    const SettingsCase& c = SettingsCases()[i];
    SCOPED_TRACE(c.extra.empty() ? "(defaults)" : c.extra.front());
    testbed::TempDir dir;
    std::string out;
    ASSERT_EQ(
        testbed::RunProgram(
            {self, std::string(kChildFlag) + std::to_string(i), fake.url(), dir.path()}, &out),
        0)
        << out;
    size_t at = out.find(kReportMark);
    ASSERT_NE(at, std::string::npos) << out;
    at += kReportMark.size();
    EXPECT_EQ(out.substr(at, out.find('\n', at) - at), c.want);
  }
}

}  // namespace
}  // namespace qx::metricagent

int main(int argc, char** argv) {
  using qx::metricagent::kChildFlag;
  if (argc == 4 && std::string_view(argv[1]).starts_with(kChildFlag)) {
    size_t index = std::stoul(std::string(std::string_view(argv[1]).substr(kChildFlag.size())));
    return qx::metricagent::RunSettingsCase(index, argv[2], argv[3]);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
