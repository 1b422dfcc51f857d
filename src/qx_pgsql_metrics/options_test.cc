// The program's option table as a whole, and the program's answers to the
// informational switches.
#include "qx_pgsql_metrics/options.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/digest/delimiters.h"
#include "dbagent/options.h"
#include "gtest/gtest.h"
#include "metricagent/options.h"
#include "testbed/child.h"

namespace qx::main {
namespace {

// The whole table, registered into a fresh option set in the program's
// order and bound to values of the test's own.
struct Table {
  config::Config cfg;
  EntryOptions entry;
  metricagent::Options agent;
  digest::delimitersFlag delimiters;
  dbagent::Options family;

  Table() {
    SetIdentity(cfg);
    cfg.Init();
    RegisterOptions(cfg, &entry);
    agent.tag_delimiters = &delimiters;
    metricagent::RegisterOptions(cfg, &agent);
    dbagent::RegisterOptions(cfg, &family);
  }

  int Hidden() const {
    int n = 0;
    cfg.VisitAll([&](const config::Flag& f) { n += cfg.IsHidden(f.name) ? 1 : 0; });
    return n;
  }
};

// Option lines of a help text: those that start an option's entry.
int OptionLines(const std::string& help) {
  int n = 0;
  size_t end = help.find("\n  Flag ");
  for (size_t pos = 0; pos < end;) {
    size_t nl = help.find('\n', pos);
    if (help.compare(pos, 3, "  -") == 0) ++n;
    pos = nl + 1;
  }
  return n;
}

TEST(OptionTableTest, NinetySixOptionsOfWhichTwentyEightHidden) {
  Table t;
  EXPECT_EQ(t.cfg.size(), 96u);
  EXPECT_EQ(t.Hidden(), 28);
  EXPECT_EQ(OptionLines(t.cfg.UsageText(false)), 68);
  EXPECT_EQ(OptionLines(t.cfg.UsageText(true)), 96);
  for (const char* hidden : {"h",
                             "disable-pileup-detector",
                             "pg-vacuum-events",
                             "pg-role",
                             "pgbouncer-force-metrics",
                             "robust-rate",
                             "robust-timeout",
                             "fetch-config",
                             "profiling",
                             "pid-dir",
                             "override-os-certs",
                             "skip-certs",
                             "sample-batch-size",
                             "strip-columns-regexp",
                             "strip-columns-regexp-insert",
                             "strip-columns-regexp-select",
                             "strip-columns-regexp-update",
                             "security-gateway",
                             "dry-run",
                             "build-version",
                             "license",
                             "help-secret",
                             "disable-tagging",
                             "disable-db-metrics",
                             "disable-user-metrics",
                             "disable-caller-metrics",
                             "enable-cardinality-metrics",
                             "max-cardinality-slots"}) {
    EXPECT_TRUE(t.cfg.IsHidden(hidden)) << hidden;
  }
}

TEST(OptionTableTest, DefaultsAndHelpTextsAsPrinted) {
  Table t;
  struct Case {
    const char* name;
    const char* def;
  } cases[] = {
      {"config-file", "/etc/quorlax/qx-pgsql-metrics.conf,/etc/quorlax/global.conf"},
      {"stat-stmts-sleep-time", "5m0s"},
      {"enable-explains", "auto"},
      {"enable-plist-lock-detector", "true"},
      {"slow-log-source", "disabled"},
      {"optimization", "cpu"},
      {"tag-delimiters", "= "},
      {"aggr-uri", "/var/run/quorlax/qx-aggregator/ipc.gob,127.0.0.1:8034"},
      {"event-resend-period", "1h0m0s"},
      {"cloud-tags-interval", "30m0s"},
      {"long-running-event-threshold", "0s"},
      {"fault-interlude", "2m0s"},
      {"robust-rate", "1"},
      {"sample-interval", "360"},
      {"max-avg-digest-rate", "10"},
      {"host-id", "0"},
      {"host-tags", ""},
      {"disable-pileup-detector", "true"},
      {"log-level", "4"},
  };
  for (const Case& c : cases) {
    const config::Flag* f = t.cfg.Lookup(c.name);
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ(f->def_value, c.def) << c.name;
  }
  EXPECT_EQ(t.cfg.Lookup("log-level")->usage, "Logging level (DISABLED, FATAL, ... DEBUG)");
  EXPECT_EQ(t.cfg.Lookup("binding")->usage, "The bindings given to qx-pgsql-query for this host");
  EXPECT_EQ(t.cfg.Lookup("optimization")->usage,
            "Optimize for 'cpu', 'mem' or 'both' (the later imposes extra load on PostgreSQL)");
  EXPECT_EQ(t.cfg.Lookup("query-obfuscation")->usage, "Obfuscate SQL: 0=raw, 1=digest, 2=checksum");

  const std::string json = t.cfg.UsageJSONText();
  EXPECT_NE(json.find("{\"name\":\"stat-stmts-sleep-time\",\"description\":\"The time to sleep "
                      "if the statements queries take too long\",\"default\":\"5m0s\"}"),
            std::string::npos);
  EXPECT_NE(json.find("\"name\":\"tag-delimiters\",\"description\":\"A 2-character string "
                      "representing the delimiters between name-value pairs and tags, "
                      "respectively\",\"default\":\"= \"}"),
            std::string::npos);
  EXPECT_EQ(json.find("\"dry-run\""), std::string::npos);
}

TEST(OptionTableTest, ValuesReachTheirOwners) {
  Table t;
  setenv("QX_LOG_LEVEL", "6", 1);
  rt::Error err = t.cfg.Parse(std::vector<std::string>{
      "--optimization=both", "--enable-explains=false", "--tag-delimiters=:", "--host-tags=a,b",
      "--aggr-uri=127.0.0.1:9000", "--host-id=0x10", "--stat-stmts-sleep-time=90s"});
  unsetenv("QX_LOG_LEVEL");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(t.family.log_level, 6);
  EXPECT_EQ(t.cfg.Source("log-level"), "environ");
  EXPECT_EQ(t.entry.optimization.value, statements::OptimizationType::kBoth);
  EXPECT_EQ(t.entry.enable_explains.String(), "false");
  EXPECT_EQ(t.delimiters.String(), ": ");
  EXPECT_EQ(t.agent.host_tags.items, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(t.agent.aggr_uri.String(), "127.0.0.1:9000");
  EXPECT_EQ(t.family.host_id, 16u);
  EXPECT_EQ(t.entry.stat_stmts_sleep_time, std::chrono::seconds(90));
}

TEST(OptionTableTest, BadValuesFailWithTheirTypesMessages) {
  struct Case {
    std::string arg, want;
  } cases[] = {
      {"--optimization=fast",
       "invalid value \"fast\" for flag -optimization: bad optimization type"},
      {"--enable-explains=True",
       "invalid value \"True\" for flag -enable-explains: value not allowed"},
      {"--tag-delimiters=abc",
       "invalid value \"abc\" for flag -tag-delimiters: too many delimiters provided"},
      {"--host-tags=,", "invalid value \",\" for flag -host-tags: empty list"},
      {"--slow-log-source=remote",
       "invalid value \"remote\" for flag -slow-log-source: value not allowed"},
  };
  for (const Case& c : cases) {
    Table t;
    EXPECT_EQ(t.cfg.Parse(std::vector<std::string>{c.arg}).message(), c.want);
  }
}

TEST(OptionTableTest, ReportedConfigurationMasksSecrets) {
  Table t;
  ASSERT_FALSE(t.cfg.Parse(
      std::vector<std::string>{"--api-token=tok-123", "--proxy-uri=http://me:hunter2@proxy:3128",
                               "--security-gateway=https://gw:pass@gw.example/v1"}));
  config::CurrentOptions cur = t.cfg.CurrentConfig();
  EXPECT_EQ(cur.size(), 96u);
  EXPECT_EQ(cur["api-token"].Value, "xxxxx");
  EXPECT_EQ(cur["api-token"].Source, "args");
  EXPECT_EQ(cur["proxy-uri"].Value, "http://me:xxxxx@proxy:3128");
  EXPECT_EQ(cur["security-gateway"].Value, "https://gw:xxxxx@gw.example/v1");
  EXPECT_EQ(t.agent.api_token, "tok-123") << "only the shown text is masked";
  const std::string help = t.cfg.UsageText(true);
  EXPECT_EQ(help.find("tok-123"), std::string::npos);
  EXPECT_EQ(help.find("hunter2"), std::string::npos);
}

// The built program itself.
struct ProgramRun {
  int code;
  std::string out;  // standard output and error together
};
ProgramRun Program(std::vector<std::string> args) {
  args.insert(args.begin(), QX_PGSQL_METRICS_BIN);
  ProgramRun r;
  r.code = testbed::RunProgram(args, &r.out);
  return r;
}

TEST(ProgramOptionsTest, VersionHelpAndJSONHelp) {
  ProgramRun v = Program({"-version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out, "qx-pgsql-metrics version 1.7.919\n");

  ProgramRun help = Program({"-help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out.find("qx-pgsql-metrics is Quorlax's PostgreSQL server agent.\nSee --license "
                          "for the terms governing your usage of this program.\n\n"),
            0u);
  EXPECT_EQ(OptionLines(help.out), 68);
  EXPECT_EQ(Program({"-h"}).out, help.out);

  ProgramRun secret = Program({"-help-secret", "-license", "-build-version", "-api-token=s3cr3t"});
  EXPECT_EQ(secret.code, 0);
  EXPECT_EQ(OptionLines(secret.out), 96);
  EXPECT_EQ(secret.out.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(secret.out.find("Third-party components"), std::string::npos);

  ProgramRun json = Program({"-help-json"});
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(json.out.find("{\"name\":\"qx-pgsql-metrics\",\"version\":\"1.7.919\",\"synopsis\":"
                          "\"Quorlax's PostgreSQL server agent.\\nSee --license for the terms "
                          "governing your usage of this program.\",\"options\":[{\"name\":"
                          "\"aggr-bin-proto\","),
            0u);
  EXPECT_EQ(json.out.find(' ', json.out.find("\"options\"")), json.out.find("Use the binary") + 3)
      << "no blanks between tokens";
  EXPECT_EQ(json.out.back(), '\n');
}

TEST(ProgramOptionsTest, LicenseBuildVersionAndFatalEnds) {
  ProgramRun license = Program({"-license", "-build-version"});
  EXPECT_EQ(license.code, 0);
  EXPECT_EQ(license.out, std::string(dbagent::LicenseText()) + "\n");

  ProgramRun build = Program({"-build-version"});
  EXPECT_EQ(build.code, 0);
  EXPECT_EQ(build.out, "\n");

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string tail;
  } cases[] = {
      {{}, 1, "] host-id flag required.\n"},
      {{"-host-id=0", "-api-token=x"}, 1, "] host-id flag required.\n"},
      {{"-host-id=7"}, 3, "] api-token flag required.\n"},
      {{"-optimization=fast"},
       1,
       "] invalid value \"fast\" for flag -optimization: bad optimization type\n"},
      {{"-nope"}, 1, "] flag provided but not defined: -nope\n"},
      {{"-config-file=/nonexistent/qx.conf"},
       1,
       "] open /nonexistent/qx.conf: no such file or directory\n"},
  };
  for (const Case& c : cases) {
    ProgramRun r = Program(c.args);
    EXPECT_EQ(r.code, c.code) << r.out;
    ASSERT_GE(r.out.size(), c.tail.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - c.tail.size()), c.tail);
    EXPECT_NE(r.out.find("[FATAL] pid["), std::string::npos) << r.out;
  }
}

// A listening socket on loopback that only counts whether anyone knocked.
class Knock {
 public:
  Knock() : port_(testbed::FreePort()) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
  }
  ~Knock() { close(fd_); }
  int port() const { return port_; }
  bool Knocked() {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    close(c);
    return true;
  }

 private:
  int port_;
  int fd_ = -1;
};

TEST(ProgramOptionsTest, SketchCapacitiesTooLargeAreRefusedBeforeConnecting) {
  testbed::TempDir dir;
  const std::string file = dir.path() + "/qx.conf";
  std::ofstream(file) << R"({"sample-rate-limit": 1048589})";
  const struct {
    std::string arg;
    std::string flag;
  } cases[] = {
      {"--max-sample-slots=1048589", "max-sample-slots"},
      {"--sample-rate-limit=1048589", "sample-rate-limit"},
      {"--config-file=" + file, "sample-rate-limit"},
  };
  for (const auto& c : cases) {
    Knock db;
    ProgramRun r = Program({"--host-id=7", "--api-token=x", "--fetch-config=false",
                            "--binding=127.0.0.1:" + std::to_string(db.port()), c.arg});
    EXPECT_EQ(r.code, 1) << r.out;
    const std::string tail =
        "] invalid value \"1048589\" for flag -" + c.flag + ": NewSketch unsupported size\n";
    ASSERT_GE(r.out.size(), tail.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    EXPECT_NE(r.out.find("[FATAL] pid["), std::string::npos) << r.out;
    EXPECT_FALSE(db.Knocked()) << c.arg;
  }

  // The largest capacity is accepted: the agent goes on to its server.
  Knock db;
  testbed::Process agent = testbed::Process::Start(
      {QX_PGSQL_METRICS_BIN, "--host-id=7", "--api-token=x", "--fetch-config=false",
       "--api-uri=http://127.0.0.1:" + std::to_string(testbed::FreePort()),
       "--binding=127.0.0.1:" + std::to_string(db.port()), "--max-sample-slots=1048588",
       "--sample-rate-limit=1048588", "--log-type=stderr", "--lock-dir=" + dir.path() + "/lock",
       "--run-dir=" + dir.path() + "/run", "--log-dir=" + dir.path()},
      dir.path() + "/agent.log");
  EXPECT_TRUE(testbed::WaitUntil([&db] { return db.Knocked(); }, std::chrono::seconds(20)));
}

}  // namespace
}  // namespace qx::main
