// The parameter store as the option set's source, in process and in the
// program, against the loopback fake service.
#include "aws/ssm.h"

#include <fstream>
#include <string>
#include <vector>

#include "aws/fake_aws.h"
#include "config/config.h"
#include "gtest/gtest.h"
#include "testbed/fake_https.h"

namespace qx::aws {
namespace {

nlohmann::json Param(const std::string& name, const std::string& value) {
  return {{"Name", name}, {"Value", value}};
}

// Two prefixes; the first one's answer comes in two pages.
nlohmann::json Store() {
  // Each prefix maps to a list of pages, and each page to a list of parameters. alpha and host-id
  // are under both prefixes to show which one wins, gamma is also given on the command line, and
  // count holds text that can't be parsed as a number.
  return {{"parameters",
           {{"/qx/a/",
             {{Param("/qx/a/alpha", "a-first"), Param("/qx/a/gamma", "from-store")},
              {Param("/qx/a/beta", "decrypted-beta"), Param("/qx/a/host-id", "42")}}},
            {"/qx/b/",
             {{Param("/qx/b/alpha", "a-second"), Param("/qx/b/delta", "d"),
               Param("/qx/b/host-id", "0"), Param("/qx/b/count", "not-a-number")}}}}}};
}

class ParameterStoreTest : public ::testing::Test {
 protected:
  // Call this before parsing options or starting the program, since both find the fake's address
  // and the keys through the environment set here.
  void Start(nlohmann::json config) {
    fake_ = std::make_unique<FakeAWS>(std::move(config));
    // ASSERT_TRUE returns from the function it stands in, which has to return void for that.
    ASSERT_TRUE(fake_->ready()) << "the fake AWS endpoint did not start (python3-botocore?)";
    IsolateAWSEnvironment(&env_, fake_->url(), home_.path());
    env_.Set("AWS_ACCESS_KEY_ID", kTestKeyID);
    env_.Set("AWS_SECRET_ACCESS_KEY", kTestSecret);
    env_.Set("AWS_REGION", "us-east-1");
    env_.Set("AWS_ENDPOINT_URL_SSM", fake_->url());
  }

  // The program reads an empty file in place of the machine's own.
  void NoConfigFiles() {
    std::string path = home_.path() + "/empty.conf";
    std::ofstream(path) << "{}";
    env_.Set("QX_CONFIG_FILE", path);
  }

  // Members are destroyed in reverse order: the fake first, then the environment, and last the
  // directory that the environment's paths point into.
  testbed::TempDir home_;
  ScopedEnv env_;
  std::unique_ptr<FakeAWS> fake_;
};

struct Options {
  config::Config cfg;
  std::string alpha, beta, gamma, delta;
  int64_t count = 0;

  // cfg keeps the addresses of the members bound here and Parse writes through them, so the object
  // has to stay in place. The defaults are empty or 0, which lets a test see that an option was
  // never set.
  Options() {
    cfg.Name = "qx-test";
    cfg.EnvPrefix = "QXSSMTEST";
    cfg.NewParameterStoreClient = NewParameterStoreClient;
    cfg.Init();
    cfg.StringVar(&alpha, "alpha", "", "");
    cfg.StringVar(&beta, "beta", "", "");
    cfg.StringVar(&gamma, "gamma", "", "");
    cfg.StringVar(&delta, "delta", "", "");
    cfg.Int64Var(&count, "count", 0, "");
  }
};

TEST_F(ParameterStoreTest, PagesPrefixesAndPrecedence) {
  Start(Store());
  Options o;
  // The first prefix is given without its final slash, yet the requests below carry "/qx/a/".
  rt::Error err = o.cfg.Parse(
      std::vector<std::string>{"--parameter-store-prefix=/qx/a,/qx/b/", "--gamma=from-cmdline"});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(o.alpha, "a-first") << "the first prefix wins";
  EXPECT_EQ(o.beta, "decrypted-beta") << "read from the second page";
  EXPECT_EQ(o.gamma, "from-cmdline");
  EXPECT_EQ(o.delta, "d");
  EXPECT_EQ(o.count, 0) << "a bad value is ignored";
  EXPECT_EQ(o.cfg.Source("alpha"), "awsps");
  EXPECT_EQ(o.cfg.Source("beta"), "awsps");
  EXPECT_EQ(o.cfg.Source("delta"), "awsps");
  EXPECT_EQ(o.cfg.Source("gamma"), "args");
  // An ignored value leaves no source behind either, so count looks as if the store had never
  // named it.
  EXPECT_EQ(o.cfg.Source("count"), "");

  auto reqs = fake_->Requests();
  // Two pages for the first prefix and one for the second. The token "page-1" from the first reply
  // appears only in the second request, and the second prefix starts again without one.
  ASSERT_EQ(reqs.size(), 3u);
  std::vector<nlohmann::json> want = {
      {{"Path", "/qx/a/"}, {"Recursive", false}, {"WithDecryption", true}},
      {{"Path", "/qx/a/"}, {"Recursive", false}, {"WithDecryption", true}, {"NextToken", "page-1"}},
      {{"Path", "/qx/b/"}, {"Recursive", false}, {"WithDecryption", true}},
  };
  for (size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_TRUE(reqs[i]["signature_ok"]);
    EXPECT_EQ(reqs[i]["operation"], "GetParametersByPath");
    EXPECT_EQ(reqs[i]["params"], want[i]) << i;
  }
}

TEST_F(ParameterStoreTest, RefusalEndsTheParseWithTheServicesError) {
  // The script answers the call with status 400 and this error code in place of stored parameters.
  Start({{"script", {{"GetParametersByPath", {{400, "AccessDeniedException"}}}}}});
  Options o;
  rt::Error err = o.cfg.Parse(std::vector<std::string>{"--parameter-store-prefix=/qx/a"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.code(), "AccessDeniedException");
  // Position 0 means that the message starts with the service's error; more text may follow it.
  EXPECT_EQ(err.message().find("AccessDeniedException: scripted refusal\n\tstatus code: 400"), 0u)
      << err.message();
}

// The built program reads its options from the store.
struct ProgramRun {
  int code;
  std::string out;
};
// Runs the built program to its end with the environment the fixture has set, and returns its exit
// code and output.
ProgramRun Program(std::vector<std::string> args) {
  args.insert(args.begin(), QX_PGSQL_METRICS_BIN);
  ProgramRun r;
  r.code = testbed::RunProgram(args, &r.out);
  return r;
}

// The text after the last "]", so "[FATAL] pid[12] host-id flag required." gives " host-id flag
// required.". Without a "]", rfind returns npos, adding 1 wraps to 0, and the whole string is
// returned.
std::string Tail(const std::string& s) { return s.substr(s.rfind(']') + 1); }

TEST_F(ParameterStoreTest, ProgramTakesItsOptionsFromTheStore) {
  Start(Store());
  const std::string prefixes = "-parameter-store-prefix=/qx/a,/qx/b";
  // host-id 42 comes from the first prefix's second page; the second
  // prefix's 0 would stop the program at the host-id check.
  NoConfigFiles();
  ProgramRun r = Program({prefixes});
  // Reaching the api-token check with code 3 shows that host-id was accepted, so 42 was used and
  // not the second prefix's 0.
  EXPECT_EQ(r.code, 3) << r.out;
  EXPECT_EQ(Tail(r.out), " api-token flag required.\n") << r.out;
  EXPECT_EQ(fake_->Requests().size(), 3u);

  // The same store with host-id 0 on the command line now stops at the earlier check, with code 1.
  r = Program({prefixes, "-host-id=0"});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_EQ(Tail(r.out), " host-id flag required.\n") << "the command line wins";
  EXPECT_EQ(r.out.find("decrypted-beta"), std::string::npos);

  // The fake checks signatures, so a wrong secret is refused. The output must name that error
  // without showing the secret.
  env_.Set("AWS_SECRET_ACCESS_KEY", "wrong-secret-value");
  r = Program({prefixes});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("[FATAL] pid["), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("SignatureDoesNotMatch"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("wrong-secret-value"), std::string::npos) << r.out;
}

TEST_F(ParameterStoreTest, ProgramReportsTheStoresValuesAsItsSource) {
  // tags-sync-mode and host-id differ between the prefixes, max-query-slots is only under the
  // second, and cloud-tags-interval is overridden on the command line, so each rule of precedence
  // shows in one reported value.
  Start({{"parameters",
          {{"/qx/a/",
            {{Param("/qx/a/tags-sync-mode", "mirror"), Param("/qx/a/cloud-tags-interval", "1h")},
             {Param("/qx/a/host-id", "42"), Param("/qx/a/api-token", "store-token-value")}}},
           {"/qx/b/",
            {{Param("/qx/b/host-id", "0"), Param("/qx/b/tags-sync-mode", "merge"),
              Param("/qx/b/max-query-slots", "77")}}}}}});
  NoConfigFiles();
  testbed::FakeHttps backend(testbed::FakeHttps::Options{false});
  backend.SetHandler([](const testbed::RecordedRequest&) { return testbed::Respond(200, "{}"); });
  testbed::TempDir lock;
  const std::string log = lock.path() + "/program.log";
  testbed::Process program = testbed::Process::Start(
      {QX_PGSQL_METRICS_BIN, "-parameter-store-prefix=/qx/a,/qx/b", "-cloud-tags-interval=10m",
       "-api-uri=" + backend.url(), "-log-type=stderr", "-lock-dir=" + lock.path()},
      log);
  // Finds the first configuration report among the requests so far, or nothing while the program
  // hasn't sent one; the wait below calls it repeatedly.
  auto report = [&]() -> std::optional<testbed::RecordedRequest> {
    for (const auto& r : backend.requests()) {
      if (r.path.find("/config/current") != std::string::npos) return r;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(testbed::WaitUntil([&] { return report().has_value(); }, std::chrono::seconds(60)))
      << "no configuration report";
  // The report can be read without a check because the assertion above has ended the test if there
  // was none.
  nlohmann::json elems = nlohmann::json::parse(report()->body)["Elems"];
  struct Case {
    const char *name, *value, *source;
  } cases[] = {
      {"tags-sync-mode", "mirror", "awsps"},        // the first prefix wins
      {"host-id", "42", "awsps"},                   // from the second page
      {"max-query-slots", "77", "awsps"},           // only the second prefix has it
      {"cloud-tags-interval", "10m0s", "cmdline"},  // the command line wins
      {"api-token", "xxxxx", "awsps"},              // read from the store, shown masked
  };
  for (const Case& c : cases) {
    EXPECT_EQ(elems[c.name]["value"], c.value) << c.name;
    EXPECT_EQ(elems[c.name]["source"], c.source) << c.name;
  }
  // Stopped before the log is read, so the search for the token covers everything the program
  // wrote.
  program.Stop();
  std::ifstream in(log);
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(out.find("store-token-value"), std::string::npos) << out;
  for (const auto& r : backend.requests()) {
    EXPECT_EQ(r.body.find("store-token-value"), std::string::npos) << r.path;
  }
}

TEST_F(ParameterStoreTest, ProgramWithoutCredentialsNamesEverySource) {
  Start(Store());
  env_.Unset("AWS_ACCESS_KEY_ID");
  // A secret without a key ID is no usable pair, so the environment still counts as having no
  // credentials, and this value must not reach the output.
  env_.Set("AWS_SECRET_KEY", "lonely-secret-value");
  env_.Unset("AWS_SECRET_ACCESS_KEY");
  NoConfigFiles();
  ProgramRun r = Program({"-parameter-store-prefix=/qx/a"});
  EXPECT_EQ(r.code, 1) << r.out;
  for (const char* want :
       {"NoCredentialProviders: no valid providers in chain:", "environment: AWS_ACCESS_KEY_ID",
        "shared files: open ", "instance metadata: "}) {
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  }
  EXPECT_EQ(r.out.find("lonely-secret-value"), std::string::npos) << r.out;
  EXPECT_TRUE(fake_->Requests().size() >= 1u) << "the metadata service was asked";
  // Every request must be for a "/latest/" path of the metadata service, so no GetParametersByPath
  // call went out without credentials.
  for (const auto& req : fake_->Requests()) {
    EXPECT_EQ(req["path"].get<std::string>().rfind("/latest/", 0), 0u) << "nothing unsigned sent";
  }
}

}  // namespace
}  // namespace qx::aws
