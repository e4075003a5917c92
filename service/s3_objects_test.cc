// Where the S3 store's settings come from: the objects URL, the command
// line, a credentials file (refused when others can read it), the AWS_*
// environment, in that order.
#include "service/s3_objects.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace vantrel::service {
namespace {

class S3ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (std::filesystem::temp_directory_path() / "vantrel-s3conf-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(t.data()));
    dir_ = t;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string File(const std::string& text, mode_t mode = 0600) {
    std::string p = dir_ + "/creds" + std::to_string(++n_);
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
    return p;
  }
  Result<S3Config> Load(std::string_view url, const S3Settings& s = {}) {
    return LoadS3Config(url, s, [this](const char* name) -> const char* {
      auto it = env_.find(name);
      return it == env_.end() ? nullptr : it->second.c_str();
    });
  }

  std::string dir_;
  int n_ = 0;
  std::map<std::string, std::string> env_;
};

TEST_F(S3ConfigTest, TheEnvironmentGivesKeysRegionAndEndpoint) {
  env_ = {{"AWS_ACCESS_KEY_ID", "AK"},
          {"AWS_SECRET_ACCESS_KEY", "SK"},
          {"AWS_SESSION_TOKEN", "ST"},
          {"AWS_DEFAULT_REGION", "eu-west-3"},
          {"AWS_ENDPOINT_URL", "http://127.0.0.1:7480/"}};
  auto c = Load("s3://drives/site/a/");
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ(c->bucket, "drives");
  EXPECT_EQ(c->prefix, "site/a/");
  EXPECT_EQ(c->region, "eu-west-3");
  EXPECT_EQ(c->endpoint, "http://127.0.0.1:7480");
  EXPECT_EQ(c->creds.accessKey, "AK");
  EXPECT_EQ(c->creds.secretKey, "SK");
  EXPECT_EQ(c->creds.sessionToken, "ST");

  // The more specific names first; the flags before all.
  env_["AWS_REGION"] = "ca-central-1";
  env_["AWS_ENDPOINT_URL_S3"] = "https://s3.example.net";
  c = Load("s3://drives");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->prefix, "");
  EXPECT_EQ(c->region, "ca-central-1");
  EXPECT_EQ(c->endpoint, "https://s3.example.net");
  c = Load("s3://drives", {"http://10.0.0.1:9000", "local", ""});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->endpoint, "http://10.0.0.1:9000");
  EXPECT_EQ(c->region, "local");

  // Nothing but keys: AWS itself.
  env_ = {{"AWS_ACCESS_KEY_ID", "AK"}, {"AWS_SECRET_ACCESS_KEY", "SK"}};
  c = Load("s3://drives");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->region, "us-east-1");
  EXPECT_EQ(c->endpoint, "https://s3.us-east-1.amazonaws.com");
}

TEST_F(S3ConfigTest, ACredentialsFileTakesPrecedenceOverTheEnvironment) {
  env_ = {{"AWS_ACCESS_KEY_ID", "envAK"}, {"AWS_SECRET_ACCESS_KEY", "envSK"},
          {"AWS_REGION", "env-region"}};
  std::string f = File(
      "# the gateway's user\n[default]\naws_access_key_id = AK2\nsecret_access_key=SK2 # hers\n"
      "region = r2\nendpoint_url = http://[::1]:8000\n");
  auto c = Load("s3://drives", {"", "", f});
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ(c->creds.accessKey, "AK2");
  EXPECT_EQ(c->creds.secretKey, "SK2");
  EXPECT_EQ(c->creds.sessionToken, "");
  EXPECT_EQ(c->region, "r2");
  EXPECT_EQ(c->endpoint, "http://[::1]:8000");
}

TEST_F(S3ConfigTest, RefusesWhatCannotBeRightAndNamesNoSecret) {
  env_ = {{"AWS_ACCESS_KEY_ID", "AK"}, {"AWS_SECRET_ACCESS_KEY", "SECRET-SK"}};
  struct Case {
    std::string url;
    S3Settings given;
    std::string message;
  } cases[] = {
      {"file:///srv/objects", {}, "only s3://BUCKET[/PREFIX] names a store"},
      {"s3://", {}, "not a bucket name"},
      {"s3://Upper_Case", {}, "not a bucket name"},
      {"s3://drives", {"ftp://host", "", ""}, "is no http:// or https:// URL"},
      {"s3://drives", {"", "", File("access_key_id = A\nsecret_access_key = SECRET-F\n", 0644)},
       "can be read by others; make it mode 0600 (chmod 600)"},
      {"s3://drives", {"", "", File("access_key_id = A\n")},
       "holds no access_key_id and secret_access_key"},
      {"s3://drives", {"", "", File("access_key_id A\n")}, ":1: not a line \"name = value\""},
      {"s3://drives", {"", "", dir_ + "/none"}, "cannot read"},
  };
  for (const auto& c : cases) {
    auto r = Load(c.url, c.given);
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_NE(r.status().message().find(c.message), std::string::npos) << r.status().message();
    EXPECT_EQ(r.status().message().find("SECRET"), std::string::npos) << r.status().message();
  }
  env_.clear();
  auto none = Load("s3://drives");
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.status().message().find("no credentials for the store"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::service
