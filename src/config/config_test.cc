#include "config/config.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "config/jsonfile.h"
#include "gtest/gtest.h"
#include "testbed/child.h"

namespace qx::config {
namespace {

using namespace std::chrono_literals;

// Sets environment variables for one test and removes them afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [k, v] : vars) {
      setenv(k, v, 1);
      names_.emplace_back(k);
    }
  }
  ~ScopedEnv() {
    for (const std::string& n : names_) unsetenv(n.c_str());
  }

 private:
  std::vector<std::string> names_;
};

class FakeStore : public ParameterStoreClient {
 public:
  // path -> pages of parameters
  std::map<std::string, std::vector<std::vector<StoredParameter>>> pages;
  rt::Error fail;
  std::vector<GetParametersByPathInput> requests;

  rt::Result<GetParametersByPathOutput> GetParametersByPath(
      const GetParametersByPathInput& in) override {
    requests.push_back(in);
    if (fail) return fail;
    GetParametersByPathOutput out;
    auto& list = pages[in.path];
    size_t page = in.next_token.empty() ? 0 : std::stoul(in.next_token);
    if (page < list.size()) out.parameters = list[page];
    if (page + 1 < list.size()) out.next_token = std::to_string(page + 1);
    return out;
  }
};

// A small option set with every plain kind, under its own environment prefix.
struct TestConfig {
  Config cfg;
  int64_t slots = 20000;
  uint64_t host = 0;
  std::string binding, token, proxy;
  rt::Duration sleep = 5min;
  double rate = 10;
  bool dry = false;
  StringSlice list{{"a", "b"}};
  testbed::TempDir dir;

  explicit TestConfig(std::string config_files = "") {
    cfg.Name = "qx-test";
    cfg.Version = Version{"1.2.3"};
    cfg.Synopsis = "A test program.";
    cfg.EnvPrefix = "QXT";
    cfg.ConfigFile = config_files;
    cfg.Init();
    cfg.Add(&slots, "max-query-slots", "Max number of families to simultaneously track");
    cfg.Add(&host, "host-id", "Perform work related to this host ID");
    cfg.Add(&binding, "binding", "bindings");
    cfg.Add(&token, "api-token", "The token to use for API communications");
    cfg.Add(&proxy, "proxy-uri", "The URI for a http, https or socks5 proxy");
    cfg.Add(&sleep, "stat-stmts-sleep-time", "sleep");
    cfg.Add(&rate, "max-avg-digest-rate", "rate");
    cfg.Add(&dry, "dry-run", "dry");
    cfg.Add(&list, "aggr-uri", "list");
    cfg.Hide({"dry-run"});
    cfg.MarkSensitive("api-token", Sensitivity::kSecret);
    cfg.MarkSensitive("proxy-uri", Sensitivity::kURLPassword);
  }

  std::string File(const std::string& name, const std::string& content) {
    std::string path = dir.path() + "/" + name;
    std::ofstream(path) << content;
    return path;
  }
};

TEST(ConfigTest, PrecedenceOfSourcesWithRecordedNames) {
  // Each row: which sources set max-query-slots, and what wins.
  struct Case {
    const char* args;   // value on the command line, or nullptr
    const char* env;    // in the environment
    const char* file1;  // in the first file
    const char* file2;  // in the second file
    const char* store;  // in the parameter store
    const char* api;    // given afterwards with source "api"
    std::string want_value, want_source;
  } cases[] = {
      {"1", "2", "3", "4", "5", "6", "1", "args"},
      {nullptr, "2", "3", "4", "5", "6", "2", "environ"},
      {nullptr, nullptr, "3", "4", "5", "6", "3", "cfgfile"},
      {nullptr, nullptr, nullptr, "4", "5", "6", "4", "cfgfile"},
      {nullptr, nullptr, nullptr, nullptr, "5", "6", "5", "awsps"},
      {nullptr, nullptr, nullptr, nullptr, nullptr, "6", "6", "api"},
      {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "20000", ""},
  };
  for (const Case& c : cases) {
    TestConfig t;
    auto json = [](const char* v) {
      return v ? std::string("{\"max-query-slots\": \"") + v + "\"}" : std::string("{}");
    };
    t.cfg.ConfigFile = t.File("1.json", json(c.file1)) + "," + t.File("2.json", json(c.file2));
    auto store = std::make_shared<FakeStore>();
    if (c.store) store->pages["/agents/"] = {{{"/agents/max-query-slots", c.store}}};
    t.cfg.ParameterStorePrefix = "/agents";
    t.cfg.NewParameterStoreClient = [store] {
      struct Ref : ParameterStoreClient {
        std::shared_ptr<FakeStore> s;
        rt::Result<GetParametersByPathOutput> GetParametersByPath(
            const GetParametersByPathInput& in) override {
          return s->GetParametersByPath(in);
        }
      };
      auto r = std::make_unique<Ref>();
      r->s = store;
      return r;
    };
    std::vector<std::string> args;
    if (c.args) args.push_back(std::string("--max-query-slots=") + c.args);
    ScopedEnv env({{"QXT_MAX_QUERY_SLOTS", c.env ? c.env : ""}});
    if (!c.env) unsetenv("QXT_MAX_QUERY_SLOTS");
    ASSERT_FALSE(t.cfg.Parse(args));
    if (c.api) t.cfg.SetMultipleWithSource("api", {{"max-query-slots", c.api}});
    EXPECT_EQ(t.slots, std::stoll(c.want_value)) << c.want_source;
    CurrentOptions cur = t.cfg.CurrentConfig();
    EXPECT_EQ(cur["max-query-slots"].Value, c.want_value);
    EXPECT_EQ(cur["max-query-slots"].Source, c.want_source);
  }
}

TEST(ConfigTest, EnvironmentNaming) {
  TestConfig t;
  ScopedEnv env({{"QXT_MAX_QUERY_SLOTS", "5"},
                 {"qxt_host_id", "9"},
                 {"QXT_Api_Token", "tok"},
                 {"QXT_BINDING", "bad=value=kept"},
                 {"QXT_STAT_STMTS_SLEEP_TIME", "forever"},
                 {"QXT_NO_SUCH_OPTION", "1"}});
  ASSERT_FALSE(t.cfg.Parse(std::vector<std::string>{}));
  EXPECT_EQ(t.slots, 5);
  EXPECT_EQ(t.host, 0u) << "lower-case prefix does not count";
  EXPECT_EQ(t.token, "tok");
  EXPECT_EQ(t.binding, "bad=value=kept") << "the value is everything after the first =";
  EXPECT_EQ(t.sleep, 5min) << "bad environment values are ignored";
  EXPECT_EQ(t.cfg.Source("stat-stmts-sleep-time"), "");
  EXPECT_EQ(t.cfg.Source("api-token"), "environ");
}

TEST(ConfigTest, CommandLineSourceOnlyForNonEmptyText) {
  TestConfig t;
  ScopedEnv env({{"QXT_BINDING", "from-env"}});
  ASSERT_FALSE(t.cfg.Parse(std::vector<std::string>{"-binding=", "-host-id", "7"}));
  EXPECT_EQ(t.binding, "") << "set by the command line, so the environment does not apply";
  EXPECT_EQ(t.cfg.Source("binding"), "");
  EXPECT_EQ(t.cfg.Source("host-id"), "args");
  t.cfg.SetMultipleWithSource("api", {{"binding", "x"}, {"unknown", "1"}, {"rate", "x"}});
  EXPECT_EQ(t.binding, "");
}

TEST(ConfigTest, BackendValuesFillOnlyUnsetOptionsAndIgnoreBadOnes) {
  TestConfig t;
  ScopedEnv env({{"QXT_HOST_ID", "3"}});
  ASSERT_FALSE(t.cfg.Parse(std::vector<std::string>{}));
  t.cfg.SetMultipleWithSource(
      "api", {{"host-id", "4"}, {"max-avg-digest-rate", "x"}, {"binding", "b"}, {"nope", "1"}});
  EXPECT_EQ(t.host, 3u);
  EXPECT_EQ(t.cfg.Source("host-id"), "environ");
  EXPECT_EQ(t.rate, 10);
  EXPECT_EQ(t.cfg.Source("max-avg-digest-rate"), "");
  EXPECT_EQ(t.binding, "b");
  EXPECT_EQ(t.cfg.Source("binding"), "api");
}

TEST(ConfigTest, ParseErrorsOfFilesAndArguments) {
  struct Case {
    std::string content;  // of the one named file; "<missing>" for none
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"", {}, "unexpected end of JSON input"},
      {"   \n", {}, "unexpected end of JSON input"},
      {"{\"host-id\": 1", {}, "unexpected end of JSON input"},
      {"{host-id: 1}", {}, "invalid character 'h' looking for beginning of object key string"},
      {"{\"host-id\" 1}", {}, "invalid character '1' after object key"},
      {"{\"host-id\": 1 \"x\": 2}", {}, "invalid character '\"' after object key:value pair"},
      {"{\"a\": [1 2]}", {}, "invalid character '2' after array element"},
      {"{\"a\": tru}", {}, "invalid character '}' in literal true (expecting 'e')"},
      {"{\"a\": 01}", {}, "invalid character '1' after object key:value pair"},
      {"{\"a\": -x}", {}, "invalid character 'x' in numeric literal"},
      {"{\"a\": \"\t\"}", {}, "invalid character '\\t' in string literal"},
      {"{\"a\": \"\\q\"}", {}, "invalid character 'q' in string escape code"},
      {"{} {}", {}, "invalid character '{' after top-level value"},
      {"[1]", {}, "json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {"\"x\"", {}, "json: cannot unmarshal string into Go value of type map[string]interface {}"},
      {"{\"host-id\": \"x\"}", {}, "strconv.ParseUint: parsing \"x\": invalid syntax"},
      {"{\"host-id\": -1}", {}, "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"{\"stat-stmts-sleep-time\": 5}", {}, "time: missing unit in duration \"5\""},
      {"{\"aggr-uri\": \",\"}", {}, "empty list"},
      {"{\"max-avg-digest-rate\": 1e999}",
       {},
       "json: cannot unmarshal number 1e999 into Go value of type float64"},
      // Checked even though the command line sets the option.
      {"{\"max-query-slots\": \"x\"}",
       {"--max-query-slots=5"},
       "strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"{}", {"--max-query-slots"}, "flag needs an argument: -max-query-slots"},
      {"{}",
       {"--max-query-slots=x"},
       "invalid value \"x\" for flag -max-query-slots: strconv.ParseInt: parsing \"x\": invalid "
       "syntax"},
      {"{}", {"--unknown"}, "flag provided but not defined: -unknown"},
  };
  for (const Case& c : cases) {
    TestConfig t;
    t.cfg.ConfigFile = t.File("c.json", c.content);
    rt::Error err = t.cfg.Parse(c.args);
    EXPECT_EQ(err.message(), c.want) << c.content;
    EXPECT_EQ(t.slots, 20000) << "the checking pass leaves the variables alone";
  }
}

TEST(ConfigTest, JSONValuesBecomeOptionTexts) {
  auto values = ParseJSONOptions(
      R"({"host-id": 1000000, "a": 20000, "b": 0.00001, "c": 1.5, "d": true, "e": null,
          "f": ["x", 2, [false]], "g": "text", "h": 1e6, "i": 12345678901234567890,
          "j": {"z": 1, "y": "q"}, "k": "\u00e9\ud83d\ude00\"", "a": 7})");
  ASSERT_TRUE(values.ok()) << values.error().message();
  std::map<std::string, std::string> want = {
      {"host-id", "1000000"}, {"a", "7"},
      {"b", "1e-05"},         {"c", "1.5"},
      {"d", "true"},          {"e", "<nil>"},
      {"f", "[x 2 [false]]"}, {"g", "text"},
      {"h", "1000000"},       {"i", "12345678901234567890"},
      {"j", "map[y:q z:1]"},  {"k", "\xc3\xa9\xf0\x9f\x98\x80\""}};
  EXPECT_EQ(*values, want);
  EXPECT_TRUE(ParseJSONOptions("null")->empty());
}

TEST(ConfigTest, DeeplyNestedJSONIsAnErrorNotACrash) {
  const std::string ok = "{\"a\": " + std::string(9999, '[') + std::string(9999, ']') + "}";
  auto nested = ParseJSONOptions(ok);
  ASSERT_TRUE(nested.ok()) << nested.error().message();
  const std::string deep = "{\"a\": " + std::string(200000, '[');
  EXPECT_EQ(ParseJSONOptions(deep).error().message(), "invalid character '[' exceeded max depth");
}

TEST(ConfigTest, IntegralJSONNumbersFitIntegerOptions) {
  TestConfig t;
  t.cfg.ConfigFile = t.File("c.json", R"({"host-id": 1000000, "max-avg-digest-rate": 0.5,
                                          "unknown-key": 1, "dry-run": true})");
  ASSERT_FALSE(t.cfg.Parse(std::vector<std::string>{}));
  EXPECT_EQ(t.host, 1000000u);
  EXPECT_EQ(t.rate, 0.5);
  EXPECT_TRUE(t.dry);
  EXPECT_EQ(t.cfg.Source("host-id"), "cfgfile");
}

TEST(ConfigTest, FirstFileWinsAndMissingFiles) {
  TestConfig t;
  const std::string a = t.File("a.json", R"({"host-id": "1"})");
  const std::string b = t.File("b.json", R"({"host-id": "2", "binding": "from-b"})");
  const std::string missing = t.dir.path() + "/missing.json";
  t.cfg.ConfigFile = missing + "," + a + "," + b;
  ASSERT_FALSE(t.cfg.Parse(std::vector<std::string>{}));
  EXPECT_EQ(t.host, 1u);
  EXPECT_EQ(t.binding, "from-b");

  TestConfig named;
  rt::Error err = named.cfg.Parse(std::vector<std::string>{"--config-file", missing});
  EXPECT_EQ(err.message(), "open " + missing + ": no such file or directory");

  TestConfig from_env;
  ScopedEnv env({{"QXT_CONFIG_FILE", missing.c_str()}});
  EXPECT_EQ(from_env.cfg.Parse(std::vector<std::string>{}).message(),
            "open " + missing + ": no such file or directory");
}

TEST(ConfigTest, OnlyFilesAndPipesOfBoundedSizeAreRead) {
  namespace fs = std::filesystem;
  TestConfig t;
  const std::string dir = t.dir.path() + "/adir";
  fs::create_directory(dir);
  const std::string big = t.dir.path() + "/big.json";
  std::ofstream(big).close();
  fs::resize_file(big, (size_t{17} << 20));
  // Exactly the limit is still read (and then fails as JSON, not as size).
  const std::string limit = t.dir.path() + "/limit.json";
  std::ofstream(limit).close();
  fs::resize_file(limit, (size_t{16} << 20));
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"/dev/zero", "config file /dev/zero: not a regular file"},
      {"/dev/null", "config file /dev/null: not a regular file"},
      {dir, "config file " + dir + ": not a regular file"},
      {big, "config file " + big + ": larger than 16 MiB"},
      {limit, "invalid character '\\x00' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    TestConfig named;
    EXPECT_EQ(named.cfg.Parse(std::vector<std::string>{"--config-file", c.path}).message(),
              c.error);
  }

  // A pipe (as a shell's process substitution passes one) is read.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string json = R"({"host-id": "9"})";
  ASSERT_EQ(write(fds[1], json.data(), json.size()), static_cast<ssize_t>(json.size()));
  close(fds[1]);
  TestConfig piped;
  EXPECT_FALSE(piped.cfg.Parse(
      std::vector<std::string>{"--config-file", "/dev/fd/" + std::to_string(fds[0])}));
  close(fds[0]);
  EXPECT_EQ(piped.host, 9u);
}

TEST(ConfigTest, ScrubArgsOverwritesSecretsInPlace) {
  TestConfig t;
  std::vector<std::string> args = {"prog",
                                   "--api-token=SECRET123",
                                   "-binding",
                                   "--api-token=not-a-value-of-binding",
                                   "-dry-run",
                                   "-api-token",
                                   "tok",
                                   "--proxy-uri=http://me:pw@p:1,socks5://u:a:b@s,http://nopw@h",
                                   "--max-query-slots=3",
                                   "stop",
                                   "--api-token=after-the-options"};
  std::vector<std::string> want = args;
  want[1] = "--api-token=xxxxxxxxx";
  want[6] = "xxx";
  want[7] = "--proxy-uri=http://me:xx@p:1,socks5://u:xxx@s,http://nopw@h";
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  t.cfg.ScrubArgs(static_cast<int>(argv.size()), argv.data());
  EXPECT_EQ(args, want);
  EXPECT_EQ(MaskURLPassword("http://me:pw@p:1,socks5://u:a:b@s,http://nopw@h"),
            "http://me:xxxxx@p:1,socks5://u:xxxxx@s,http://nopw@h");
}

TEST(ConfigTest, ParameterStorePagingPrefixesAndErrors) {
  TestConfig t;
  FakeStore* store = nullptr;
  t.cfg.NewParameterStoreClient = [&store]() -> std::unique_ptr<ParameterStoreClient> {
    auto s = std::make_unique<FakeStore>();
    store = s.get();
    s->pages["/a/"] = {{{"/a/host-id", "1"}}, {{"/a/binding", "from-a"}}};
    s->pages["/b/"] = {{{"/b/host-id", "2"}, {"/b/max-query-slots", "3"}, {"/b/nope", "x"}},
                       {{"/b/max-avg-digest-rate", "bad"}}};
    return s;
  };
  ASSERT_FALSE(t.cfg.Parse(std::vector<std::string>{"--parameter-store-prefix=/a,/b/"}));
  EXPECT_EQ(t.host, 1u) << "earlier prefixes win";
  EXPECT_EQ(t.binding, "from-a") << "later pages are read";
  EXPECT_EQ(t.slots, 3);
  EXPECT_EQ(t.rate, 10);
  EXPECT_EQ(t.cfg.Source("host-id"), "awsps");
  ASSERT_EQ(store->requests.size(), 4u);
  EXPECT_EQ(store->requests[0].path, "/a/");
  EXPECT_TRUE(store->requests[0].with_decryption);
  EXPECT_FALSE(store->requests[0].recursive);
  EXPECT_EQ(store->requests[1].next_token, "1");

  TestConfig failing;
  failing.cfg.NewParameterStoreClient = [] {
    auto s = std::make_unique<FakeStore>();
    s->fail = rt::Error::New("AccessDeniedException: denied");
    return s;
  };
  EXPECT_EQ(failing.cfg.Parse(std::vector<std::string>{"--parameter-store-prefix=/a"}).message(),
            "AccessDeniedException: denied");

  TestConfig no_client;
  EXPECT_EQ(no_client.cfg.Parse(std::vector<std::string>{"--parameter-store-prefix=/a"}).message(),
            "Failed to create ssm client");
  TestConfig bad_prefix;
  bad_prefix.cfg.EnvPrefix = "Q=X";
  EXPECT_EQ(bad_prefix.cfg.Parse(std::vector<std::string>{}).message(),
            "invalid character in environment prefix: '='");
}

TEST(ConfigTest, HelpLayoutHiddenOptionsAndMasking) {
  TestConfig t;
  bool flag = true;
  std::string long_default = "/etc/some/very/long/path.conf";
  t.cfg.Add(&flag, "aggr-bin-proto", "Use the binary protocol when sending to qx-aggregator");
  t.cfg.Add(&long_default, "credentials", "Long default");
  ASSERT_FALSE(t.cfg.Parse(std::vector<std::string>{
      "-api-token=secret", "-proxy-uri=socks5://user:pw@host:1080", "-binding", "a\"b\tc"}));
  const std::string help = t.cfg.UsageText(false);
  EXPECT_EQ(help.find("qx-test is A test program.\n\n"), 0u);
  EXPECT_NE(help.find("  -aggr-bin-proto=\"true\"       Use the binary protocol when sending to "
                      "qx-aggregator\n"),
            std::string::npos);
  EXPECT_NE(help.find("  -credentials=\"/etc/some/very/long/path.conf\"\n" + std::string(31, ' ') +
                      "Long default\n"),
            std::string::npos);
  EXPECT_NE(
      help.find("\n  Flag                         Current value\n" + std::string(44, '-') + "\n"),
      std::string::npos);
  EXPECT_NE(help.find("  -binding                     \"a\\\"b\\tc\"\n"), std::string::npos);
  EXPECT_NE(help.find("  -api-token                   \"xxxxx\"\n"), std::string::npos);
  EXPECT_NE(help.find("\"socks5://user:xxxxx@host:1080\""), std::string::npos);
  EXPECT_EQ(help.find("secret"), std::string::npos);
  EXPECT_EQ(help.find("pw@"), std::string::npos);
  EXPECT_EQ(help.find("-dry-run"), std::string::npos);
  EXPECT_EQ(help.find("  -h="), std::string::npos);
  EXPECT_NE(help.find("  -help=\"false\""), std::string::npos);

  const std::string all = t.cfg.UsageText(true);
  EXPECT_NE(all.find("  -dry-run=\"false\""), std::string::npos);
  EXPECT_NE(all.find("  -h=\"false\""), std::string::npos);

  CurrentOptions cur = t.cfg.CurrentConfig();
  EXPECT_EQ(cur["api-token"].Value, "xxxxx");
  EXPECT_TRUE(cur["api-token"].Sensitive);
  EXPECT_EQ(cur["proxy-uri"].Value, "socks5://user:xxxxx@host:1080");
  EXPECT_FALSE(cur["binding"].Sensitive);
  EXPECT_EQ(cur.count("dry-run"), 1u) << "hidden options are reported too";
  EXPECT_EQ(cur.size(), t.cfg.size());
}

TEST(ConfigTest, JSONHelpIsCompactAndListsVisibleDefaults) {
  TestConfig t;
  t.cfg.Synopsis = "line one <&>\nline two";
  ASSERT_FALSE(t.cfg.Parse(std::vector<std::string>{"-max-query-slots=1"}));
  const std::string json = t.cfg.UsageJSONText();
  EXPECT_EQ(json.find("{\"name\":\"qx-test\",\"version\":\"1.2.3\",\"synopsis\":\"line one "
                      "<&>\\nline two\",\"options\":[{\"name\":\"aggr-uri\",\"description\":"
                      "\"list\",\"default\":\"a,b\"},"),
            0u);
  EXPECT_NE(json.find("{\"name\":\"max-query-slots\",\"description\":\"Max number of families to "
                      "simultaneously track\",\"default\":\"20000\"}"),
            std::string::npos);
  EXPECT_NE(json.find("\"default\":\"5m0s\""), std::string::npos);
  EXPECT_EQ(json.find("dry-run"), std::string::npos);
  EXPECT_EQ(json.find("\"h\""), std::string::npos);
  EXPECT_EQ(json.substr(json.size() - 4), "}]}\n");

  Config empty;
  empty.Name = "x";
  empty.Version = Version{"1"};
  EXPECT_EQ(empty.UsageJSONText(), "{\"name\":\"x\",\"version\":\"1\",\"options\":[]}\n");
}

TEST(ConfigTest, SwitchesWriteAndExitInsideParse) {
  struct Case {
    std::vector<std::string> args;
    std::string content;  // of the default file list's only entry; "" = missing
    int want_code;
    std::string want_out;
  } cases[] = {
      {{"-version"}, "", 0, "qx-test version 1.2.3\n"},
      {{"--version", "-help"}, "{}", 0, "qx-test version 1.2.3\n"},
      {{"-version"}, "{bad", 1, ""},
      {{"-help-json", "-help"}, "", 0, "{\"name\":\"qx-test\""},
      {{"-h"}, "", 0, "qx-test is A test program.\n\n  -aggr-uri"},
      {{"-help"}, "", 0, "qx-test is A test program.\n\n  -aggr-uri"},
  };
  for (const Case& c : cases) {
    testbed::ChildResult r = testbed::RunInChild([&] {
      TestConfig t;
      t.cfg.ConfigFile =
          c.content.empty() ? t.dir.path() + "/none.json" : t.File("c.json", c.content);
      if (t.cfg.Parse(c.args)) std::exit(1);
      std::exit(2);
    });
    EXPECT_EQ(r.exit_code, c.want_code) << c.args[0];
    EXPECT_EQ(r.out.substr(0, c.want_out.size()), c.want_out) << c.args[0];
  }
}

TEST(ConfigTest, AddRejectsUnsupportedTypes) {
  Config cfg;
  cfg.Name = "x";
  cfg.Init();
  std::vector<int> v;
  try {
    cfg.Add(&v, "list", "");
    FAIL() << "no panic";
  } catch (const rt::Panic& p) {
    EXPECT_EQ(p.value(), "variable type not supported for option list");
  }
  cfg.Init();  // a second Init only clears the sources
  EXPECT_NE(cfg.Lookup("help-json"), nullptr);
}

}  // namespace
}  // namespace qx::config
