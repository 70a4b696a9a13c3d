#include "core/src/s3_client.hpp"

#include <gtest/gtest.h>

#include <map>

#include "testing/src/support.hpp"

namespace korvan::core {
namespace {

TEST(S3Settings, StandardSourcesInOrder) {
  korvan::testing::TempDir home;
  korvan::testing::write_file(home / ".aws" / "credentials",
                              "# comment\n[default]\naws_access_key_id = FILEID\naws_secret_access_key = filesecret\n"
                              "[work]\naws_access_key_id=WORKID\naws_secret_access_key=worksecret\n"
                              "aws_session_token=worktoken\n");
  korvan::testing::write_file(home / ".aws" / "config",
                              "[default]\nregion = eu-north-1\n[profile work]\nregion = ap-south-1\n"
                              "[profile cfg]\naws_access_key_id = CFGID\naws_secret_access_key = cfgsecret\n");
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<std::string> endpoint, region;
    std::string key_id;  // empty: no credentials
    bool token;
    std::string want_region, want_endpoint;
    bool path_style;
  };
  const std::vector<Case> cases = {
      {"environment first",
       {{"AWS_ACCESS_KEY_ID", "ENVID"}, {"AWS_SECRET_ACCESS_KEY", "s"}, {"AWS_REGION", "us-west-2"}},
       std::nullopt, std::nullopt, "ENVID", false, "us-west-2", "https://s3.us-west-2.amazonaws.com", false},
      {"action region over the environment", {{"AWS_REGION", "us-west-2"}, {"AWS_DEFAULT_REGION", "x"}},
       std::string("http://127.0.0.1:9000/"), std::string("eu-west-1"), "FILEID", false, "eu-west-1",
       "http://127.0.0.1:9000", true},
      {"default region variable", {{"AWS_DEFAULT_REGION", "ca-central-1"}}, std::nullopt, std::nullopt, "FILEID",
       false, "ca-central-1", "https://s3.ca-central-1.amazonaws.com", false},
      {"files of the default profile", {}, std::nullopt, std::nullopt, "FILEID", false, "eu-north-1",
       "https://s3.eu-north-1.amazonaws.com", false},
      {"named profile", {{"AWS_PROFILE", "work"}}, std::nullopt, std::nullopt, "WORKID", true, "ap-south-1",
       "https://s3.ap-south-1.amazonaws.com", false},
      {"keys in the config file", {{"AWS_PROFILE", "cfg"}}, std::nullopt, std::nullopt, "CFGID", false, "us-east-1",
       "https://s3.us-east-1.amazonaws.com", false},
      {"id without secret is no credential", {{"AWS_ACCESS_KEY_ID", "ENVID"}, {"AWS_PROFILE", "none"}},
       std::nullopt, std::nullopt, "", false, "us-east-1", "https://s3.us-east-1.amazonaws.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AwsConfigSources sources;
    sources.getenv = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    sources.home = home.path();
    auto s = s3_settings_from_environment(c.endpoint, c.region, sources);
    EXPECT_EQ(s.credentials ? s.credentials->access_key_id : "", c.key_id);
    EXPECT_EQ(s.credentials && s.credentials->session_token.has_value(), c.token);
    EXPECT_EQ(s.region, c.want_region);
    EXPECT_EQ(s.endpoint, c.want_endpoint);
    EXPECT_EQ(s.path_style, c.path_style);
  }
}

TEST(S3Client, ObjectUrls) {
  struct Case {
    bool path_style;
    std::string endpoint, bucket, key, url;
  };
  const std::vector<Case> cases = {
      {true, "http://127.0.0.1:9000", "b", "dir/a b.txt", "http://127.0.0.1:9000/b/dir/a%20b.txt"},
      {true, "http://h/", "b", "/lead", "http://h/b//lead"},
      {false, "https://s3.eu-west-1.amazonaws.com", "b", "k/", "https://b.s3.eu-west-1.amazonaws.com/k/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    S3Settings s;
    s.endpoint = c.endpoint;
    s.path_style = c.path_style;
    EXPECT_EQ(S3Client(s).object_url(c.bucket, c.key), c.url);
  }
}

}  // namespace
}  // namespace korvan::core
