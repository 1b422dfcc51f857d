// The credential chain: environment, shared files, the instance role
// (protected and plain metadata reads), caching, and the error when every
// source fails.
#include "aws/credentials.h"

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "aws/endpoints.h"
#include "aws/fake_aws.h"
#include "aws/imds.h"
#include "aws/shared_config.h"
#include "gtest/gtest.h"

namespace qx::aws {
namespace {

using std::chrono::system_clock;

// Gives each test its own home directory and an environment pointed away from the machine's real
// AWS settings. Tests then add through env_ and Write just the sources they want to answer.
class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing listens there: the real metadata service is never asked.
    IsolateAWSEnvironment(&env_, "http://127.0.0.1:" + std::to_string(testbed::FreePort()),
                          home_.path());
  }
  // Replaces the file if it exists. The temporary stream closes at the end of its statement, so
  // the text is on disk before the path is returned. Directories are not created.
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = home_.path() + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  // A complete answer of the metadata service for a role; only the expiry varies between callers.
  nlohmann::json RoleCredentials(const std::string& expiration) {
    return {{"Code", "Success"},
            {"AccessKeyId", "ASIAROLE"},
            {"SecretAccessKey", "role/secret"},
            {"Token", "role-token"},
            {"Expiration", expiration}};
  }

  testbed::TempDir home_;
  ScopedEnv env_;
};

// The third case mixes the spellings, which shows that the key id and the secret are looked up
// independently and need not come from the same naming pair.
TEST_F(CredentialsTest, EnvironmentTakesBothSpellings) {
  struct Case {
    const char *id_var, *secret_var;
  } cases[] = {{"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"},
               {"AWS_ACCESS_KEY", "AWS_SECRET_KEY"},
               {"AWS_ACCESS_KEY_ID", "AWS_SECRET_KEY"}};
  for (const Case& c : cases) {
    ScopedEnv env;
    env.Set(c.id_var, "AKIDENV");
    env.Set(c.secret_var, "env/secret");
    env.Set("AWS_SESSION_TOKEN", "env-token");
    auto creds = NewDefaultCredentialChain()->Get();
    ASSERT_TRUE(creds.ok()) << c.id_var << " " << c.secret_var;
    EXPECT_EQ(creds->access_key_id, "AKIDENV");
    EXPECT_EQ(creds->secret_access_key, "env/secret");
    EXPECT_EQ(creds->session_token, "env-token");
    EXPECT_EQ(creds->source, "environment");
    EXPECT_EQ(creds->String(), "{AccessKeyID: AKID..., Source: environment}");
  }
}

TEST_F(CredentialsTest, SharedFilesByProfile) {
  // The work profile also tests the parser: a trailing space after AKIDWORK must be trimmed, and
  // the indented setting under "s3 =" must not disturb the keys around it.
  Write(".aws_credentials",
        "# comment\n[default]\naws_access_key_id = AKIDDEF\naws_secret_access_key = def/secret\n"
        "[work]\naws_access_key_id=AKIDWORK \naws_secret_access_key=work/secret\n"
        "aws_session_token = work-token\ns3 =\n  max_concurrent_requests = 2\n");
  // Sections here are named "profile work", except for default, while the credentials file uses
  // the bare name. The profile other has its keys only in this file and sets no region, hence the
  // empty region expected below.
  Write(".aws_config",
        "[default]\nregion = eu-north-1\n[profile work]\nregion = ap-south-1\n"
        "[profile other]\naws_access_key_id = AKIDOTHER\naws_secret_access_key = o/secret\n"
        "[profile assumed]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = default\n");
  env_.Set("AWS_SHARED_CREDENTIALS_FILE", home_.path() + "/.aws_credentials");
  env_.Set("AWS_CONFIG_FILE", home_.path() + "/.aws_config");
  struct Case {
    std::string profile, id, token, region;
  } cases[] = {{"", "AKIDDEF", "", "eu-north-1"},
               {"work", "AKIDWORK", "work-token", "ap-south-1"},
               {"other", "AKIDOTHER", "", ""}};
  // A new chain is needed for each profile: these credentials have no expiry, so a reused chain
  // would keep answering with AKIDDEF from the first case. The empty profile name must select
  // default.
  for (const Case& c : cases) {
    env_.Set("AWS_PROFILE", c.profile);
    auto creds = NewDefaultCredentialChain()->Get();
    ASSERT_TRUE(creds.ok()) << c.profile << ": " << creds.error().message();
    EXPECT_EQ(creds->access_key_id, c.id);
    EXPECT_EQ(creds->session_token, c.token);
    EXPECT_EQ(creds->source, "shared files");
    EXPECT_EQ(ResolveRegion(""), c.region) << c.profile;
  }
  // This profile has a role instead of keys, and the error must say so rather than report a
  // missing key.
  env_.Set("AWS_PROFILE", "assumed");
  EXPECT_NE(NewDefaultCredentialChain()->Get().error().message().find(
                "/.aws_config: profile \"assumed\" uses role_arn, which is not supported"),
            std::string::npos);
  // Shows the order of precedence for the region: AWS_REGION beats the config file, and an
  // explicit argument beats AWS_REGION.
  env_.Set("AWS_REGION", "us-west-2");
  EXPECT_EQ(ResolveRegion(""), "us-west-2");
  EXPECT_EQ(ResolveRegion("sa-east-1"), "sa-east-1");

  // Without the variables the files are found under HOME.
  env_.Unset("AWS_SHARED_CREDENTIALS_FILE");
  env_.Unset("AWS_PROFILE");
  // Must come before Write, since an ofstream cannot create the missing .aws directory and would
  // fail without a message.
  mkdir((home_.path() + "/.aws").c_str(), 0700);
  Write(".aws/credentials", "[default]\naws_access_key_id=AKIDHOME\naws_secret_access_key=h\n");
  EXPECT_EQ(NewDefaultCredentialChain()->Get()->access_key_id, "AKIDHOME");
}

// With token false the fake gives no session token, and the client must fall back to plain reads
// that still yield the same credentials.
TEST_F(CredentialsTest, InstanceRoleWithAndWithoutSessionToken) {
  for (bool token : {true, false}) {
    FakeAWS fake(nlohmann::json{{"imds",
                                 {{"token", token},
                                  {"role", "qx-role"},
                                  {"credentials", RoleCredentials("2030-01-01T00:00:00Z")}}}});
    ASSERT_TRUE(fake.ready()) << "the fake AWS endpoint did not start (python3-botocore?)";
    // The added slash must not reach the request paths, which are compared below as "/latest/..."
    // with a single leading slash.
    env_.Set("AWS_EC2_METADATA_SERVICE_ENDPOINT", fake.url() + "/");
    auto creds = NewDefaultCredentialChain()->Get();
    ASSERT_TRUE(creds.ok()) << creds.error().message();
    EXPECT_EQ(creds->access_key_id, "ASIAROLE");
    EXPECT_EQ(creds->session_token, "role-token");
    EXPECT_EQ(creds->source, "instance metadata");
    ASSERT_TRUE(creds->expires.has_value());
    EXPECT_EQ(system_clock::to_time_t(*creds->expires), 1893456000);

    auto reqs = fake.Requests();
    // At least the token PUT, the read of the role name and the read of that role's credentials.
    // Checking the size first keeps reqs[0] and back() valid.
    ASSERT_GE(reqs.size(), 3u);
    EXPECT_EQ(reqs[0]["method"], "PUT");
    EXPECT_EQ(reqs[0]["path"], "/latest/api/token");
    EXPECT_EQ(reqs[0]["headers"]["x-aws-ec2-metadata-token-ttl-seconds"], "21600");
    EXPECT_EQ(reqs.back()["path"], "/latest/meta-data/iam/security-credentials/qx-role");
    // The token header must be present exactly when a token was issued, so the fallback reads go
    // without it.
    EXPECT_EQ(reqs.back()["headers"].contains("x-aws-ec2-metadata-token"), token);
    int puts = 0;
    for (const auto& r : reqs) puts += r["method"] == "PUT";
    EXPECT_EQ(puts, 1) << "one token, or one refusal, serves both reads";
  }
}

TEST_F(CredentialsTest, KeptUntilShortlyBeforeExpiry) {
  system_clock::time_point now = system_clock::from_time_t(1893455000);  // 1000 s before expiry
  FakeAWS fake(nlohmann::json{{"imds",
                               {{"token", true},
                                {"role", "qx-role"},
                                {"credentials", RoleCredentials("2030-01-01T00:00:00Z")}}}});
  ASSERT_TRUE(fake.ready()) << "the fake AWS endpoint did not start (python3-botocore?)";
  env_.Set("AWS_EC2_METADATA_SERVICE_ENDPOINT", fake.url());
  // The lambda captures now by reference, so changing the variable later moves the chain's clock
  // without any waiting.
  auto chain = NewDefaultCredentialChain([&] { return now; });
  // Counts only reads of the role's credentials; the token and role name requests would blur the
  // number of fetches.
  auto fetches = [&] {
    int n = 0;
    for (const auto& r : fake.Requests())
      n += r["path"] == "/latest/meta-data/iam/security-credentials/qx-role";
    return n;
  };
  ASSERT_TRUE(chain->Get().ok());
  ASSERT_TRUE(chain->Get().ok());
  EXPECT_EQ(fetches(), 1);
  // Advances by 1000 - 300 + 1 = 701 seconds, to 1893455701. That leaves 299 seconds before
  // expiry, one less than the window, so the cached set is no longer served.
  now += std::chrono::seconds(1000) - kExpiryWindow + std::chrono::seconds(1);
  ASSERT_TRUE(chain->Get().ok());
  EXPECT_EQ(fetches(), 2) << "fetched again inside the expiry window";
  chain->Expire();
  ASSERT_TRUE(chain->Get().ok());
  EXPECT_EQ(fetches(), 3);
}

TEST_F(CredentialsTest, NoSourceAnswersAndTheErrorNamesEachWithoutSecrets) {
  // Every source holds half a key: the secret halves must not show.
  env_.Set("AWS_SECRET_ACCESS_KEY", "env-secret-half");
  Write(".aws_credentials", "[default]\naws_secret_access_key = file-secret-half\n");
  env_.Set("AWS_SHARED_CREDENTIALS_FILE", home_.path() + "/.aws_credentials");
  nlohmann::json half = {{"Code", "Success"}, {"SecretAccessKey", "imds-secret-half"}};
  FakeAWS fake(
      nlohmann::json{{"imds", {{"token", true}, {"role", "qx-role"}, {"credentials", half}}}});
  ASSERT_TRUE(fake.ready()) << "the fake AWS endpoint did not start (python3-botocore?)";
  env_.Set("AWS_EC2_METADATA_SERVICE_ENDPOINT", fake.url());

  auto creds = NewDefaultCredentialChain()->Get();
  ASSERT_FALSE(creds.ok());
  const std::string& msg = creds.error().message();
  EXPECT_EQ(creds.error().code(), "NoCredentialProviders");
  // Compares the whole text, which fixes the order of the sources and the tab before each. The
  // shared files entry joins two reasons with "; ", one for the credentials file and one for the
  // missing config file.
  EXPECT_EQ(msg,
            "NoCredentialProviders: no valid providers in chain:\n"
            "\tenvironment: AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set\n"
            "\tshared files: " +
                home_.path() +
                "/.aws_credentials: profile \"default\" has no aws_access_key_id; open " +
                home_.path() +
                "/.aws/config: no such file or directory\n"
                "\tinstance metadata: credentials of role qx-role are incomplete");
  // The comparison above already covers this; the loop makes a failure name the secret that
  // appeared.
  for (const char* secret : {"env-secret-half", "file-secret-half", "imds-secret-half"}) {
    EXPECT_EQ(msg.find(secret), std::string::npos) << secret;
  }

  // Nothing anywhere: nothing listens at the metadata endpoint.
  ScopedEnv bare;
  // The nowhere directory is not created, so neither shared file can be opened, and the
  // environment holds no keys.
  IsolateAWSEnvironment(&bare, "http://127.0.0.1:" + std::to_string(testbed::FreePort()),
                        home_.path() + "/nowhere");
  auto none = NewDefaultCredentialChain()->Get();
  ASSERT_FALSE(none.ok());
  EXPECT_NE(
      none.error().message().find("\tenvironment: AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set"),
      std::string::npos);
  EXPECT_NE(none.error().message().find("\tshared files: open " + home_.path() +
                                        "/nowhere/.aws/credentials: no such file or directory"),
            std::string::npos);
  // Matches only up to the port, because FreePort picks it at run time.
  EXPECT_NE(none.error().message().find("\tinstance metadata: Get \"http://127.0.0.1:"),
            std::string::npos)
      << none.error().message();

  // The chain is built after this is set, since the metadata options are read from the environment
  // when a chain is made.
  bare.Set("AWS_EC2_METADATA_DISABLED", "true");
  EXPECT_NE(NewDefaultCredentialChain()->Get().error().message().find(
                "\tinstance metadata: disabled by AWS_EC2_METADATA_DISABLED"),
            std::string::npos);
}

// The fraction in the second form is dropped by the conversion to whole seconds: 01.250 gives
// 1893456001.
TEST(ParseISO8601Test, Forms) {
  EXPECT_EQ(system_clock::to_time_t(*ParseISO8601("2030-01-01T00:00:00Z")), 1893456000);
  EXPECT_EQ(system_clock::to_time_t(*ParseISO8601("2030-01-01T00:00:01.250Z")), 1893456001);
  // This form has a space for the T and no zone. The next one is well formed but has an offset,
  // and only Z is accepted, so a local time is not mistaken for UTC.
  EXPECT_FALSE(ParseISO8601("2030-01-01 00:00:00").ok());
  EXPECT_FALSE(ParseISO8601("2030-01-01T00:00:00+01:00").ok());
}

}  // namespace
}  // namespace qx::aws
