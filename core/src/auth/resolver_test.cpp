#include "core/src/auth/resolver.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/src/base64.hpp"
#include "testing/src/support.hpp"

namespace korvan::core::auth {
namespace {

using Creds = std::optional<BasicCredentials>;

Creds pair(std::string user, std::string password) {
  return BasicCredentials{std::move(user), Secret(std::move(password))};
}

TEST(RegistryHost, FollowsTheReferenceRules) {
  struct Case {
    std::string image;
    std::string host;
  };
  for (const auto& c : std::vector<Case>{
           {"busybox", "docker.io"},
           {"busybox:latest", "docker.io"},
           {"team/app", "docker.io"},
           {"localhost", "docker.io"},
           {"localhost/app@sha256:abc", "localhost"},
           {"localhost:5000/app:1", "localhost:5000"},
           {"registry.example.com/team/app", "registry.example.com"},
           {"127.0.0.1:5000/busybox:latest", "127.0.0.1:5000"},
           {"app@sha256:x/y.z/w", "docker.io"},
       }) {
    EXPECT_EQ(registry_host_of(c.image), c.host) << c.image;
  }
}

TEST(DockerConfig, DecodesEntries) {
  struct Case {
    const char* name;
    AuthEntry entry;
    Creds expected;
  };
  auto b64 = [](std::string s) { return base64_encode(s); };
  std::vector<Case> cases = {
      {"user and password win over auth", {b64("a:b"), "u", "p"}, pair("u", "p")},
      {"empty user and password count", {std::nullopt, "", ""}, pair("", "")},
      {"user without password falls back to auth", {b64("x:y"), "u", std::nullopt}, pair("x", "y")},
      {"password keeps later colons", {b64("me:pa:ss:word"), {}, {}}, pair("me", "pa:ss:word")},
      {"colon alone", {b64(":"), {}, {}}, pair("", "")},
      {"no colon", {b64("nocolon"), {}, {}}, std::nullopt},
      {"not base64", {"!!!", {}, {}}, std::nullopt},
      {"missing padding", {"YTpiYw", {}, {}}, std::nullopt},
      {"invalid UTF-8", {b64("u\xff:p"), {}, {}}, std::nullopt},
      {"nothing given", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_auth_entry(c.entry), c.expected);
  }
}

TEST(DockerConfig, LoadsOnlyWellFormedFiles) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string content;  // empty: no file at all
    bool ok;
    size_t entries;
  };
  std::vector<Case> cases = {
      {"missing file", "", true, 0},
      {"no auths member", R"({"credsStore":"desktop","other":[1,{"x":null}]})", true, 0},
      {"entries with extra members", R"({"auths":{"r.io":{"auth":"YTpi","email":"e","identitytoken":"t"}}})",
       true, 1},
      {"array form of an entry", R"({"auths":{"r.io":[null,"u","p"]}})", true, 1},
      {"repeated registry key keeps the later", R"({"auths":{"r.io":{"auth":"x"},"r.io":{"username":"u","password":"p"}}})",
       true, 1},
      {"auths twice", R"({"auths":{},"auths":{}})", false, 0},
      {"member twice in an entry", R"({"auths":{"r.io":{"auth":"a","auth":"b"}}})", false, 0},
      {"wrong member type", R"({"auths":{"r.io":{"auth":5}}})", false, 0},
      {"short array", R"({"auths":{"r.io":[null,"u"]}})", false, 0},
      {"trailing text", R"({"auths":{}} x)", false, 0},
      {"not JSON", "auths = 1", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir / (std::string(c.name) + ".json");
    if (!c.content.empty()) testing::write_file(path, c.content);
    auto loaded = load_docker_config(path);
    ASSERT_EQ(loaded.has_value(), c.ok) << (loaded ? "" : loaded.error().flat());
    if (c.ok) {
      EXPECT_EQ(loaded->auths.size(), c.entries);
    } else {
      EXPECT_EQ(loaded.error().message().rfind("Failed to parse Docker config: ", 0), 0u);
    }
  }
  auto repeated = load_docker_config(dir / "repeated registry key keeps the later.json");
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(docker_config_credentials(*repeated, "r.io"), pair("u", "p"));
}

TEST(DockerConfig, LooksUpKeysInOrderAndTheFirstPresentDecides) {
  DockerConfigAuth config;
  config.auths["plain.io"] = {std::nullopt, "a", "1"};
  config.auths["https://url.io"] = {std::nullopt, "b", "2"};
  config.auths["https://index.docker.io/v1/"] = {std::nullopt, "hub", "3"};
  config.auths["broken.io"] = {"not base64", std::nullopt, std::nullopt};
  config.auths["https://broken.io"] = {std::nullopt, "never", "used"};
  EXPECT_EQ(docker_config_credentials(config, "plain.io"), pair("a", "1"));
  EXPECT_EQ(docker_config_credentials(config, "url.io"), pair("b", "2"));
  EXPECT_EQ(docker_config_credentials(config, "docker.io"), pair("hub", "3"));
  EXPECT_EQ(docker_config_credentials(config, "registry-1.docker.io"), pair("hub", "3"));
  EXPECT_EQ(docker_config_credentials(config, "other.io"), std::nullopt);
  EXPECT_EQ(docker_config_credentials(config, "broken.io"), std::nullopt);
}

TEST(AuthResolver, ChoosesTheSourceOfTheImagesHost) {
  testing::TempDir dir;
  testing::write_file(dir / "config.json",
                      R"({"auths":{"127.0.0.1:5000":{"auth":")" + base64_encode("cfg:secret") + R"("}}})");
  ::setenv("KORVAN_TEST_REG_USER", "envuser", 1);
  ::setenv("KORVAN_TEST_REG_PASS", "", 1);
  AuthConfig config;
  config.docker_config_path = dir / "config.json";
  config.registries = {
      {"fixed.io", AuthSource::basic("first", Secret("1"))},
      {"fixed.io", AuthSource::basic("second", Secret("2"))},
      {"anon.io", AuthSource::anonymous()},
      {"env.io", AuthSource::environment("KORVAN_TEST_REG_USER", "KORVAN_TEST_REG_PASS")},
  };
  AuthResolver resolver(config);
  EXPECT_FALSE(resolver.load_error().has_value());
  EXPECT_EQ(resolver.resolve_for_image("127.0.0.1:5000/busybox:latest"), pair("cfg", "secret"));
  EXPECT_EQ(resolver.resolve_for_image("fixed.io/app"), pair("second", "2"));
  EXPECT_EQ(resolver.resolve_for_image("anon.io/app"), std::nullopt);
  EXPECT_EQ(resolver.resolve_for_image("env.io/app"), std::nullopt) << "an empty variable";
  ::setenv("KORVAN_TEST_REG_PASS", "envpass", 1);
  EXPECT_EQ(resolver.resolve_for_image("env.io/app"), pair("envuser", "envpass"))
      << "variables are read at each question";
  EXPECT_EQ(resolver.resolve_for_image("busybox"), std::nullopt);
  ::unsetenv("KORVAN_TEST_REG_USER");
  ::unsetenv("KORVAN_TEST_REG_PASS");
}

TEST(AuthResolver, MalformedOrUnreachableConfigMeansAnonymous) {
  testing::TempDir dir;
  testing::write_file(dir / "config.json", R"({"auths":{"r.io":{"auth":"YTpi"}},"auths":{}})");
  AuthConfig config;
  config.docker_config_path = dir / "config.json";
  AuthResolver broken(config);
  ASSERT_TRUE(broken.load_error().has_value());
  EXPECT_EQ(broken.resolve_for_image("r.io/app"), std::nullopt);

  // Without HOME the account entry decides; with neither usable, the default
  // file cannot be found and every answer is anonymous.
  const char* home = std::getenv("HOME");
  std::string saved = home ? home : "";
  ::setenv("HOME", (dir / "home").c_str(), 1);
  testing::write_file(dir / "home" / ".docker" / "config.json",
                      R"({"auths":{"r.io":{"username":"h","password":"p"}}})");
  AuthResolver from_home(AuthConfig{});
  EXPECT_EQ(from_home.resolve_for_image("r.io/app"), pair("h", "p"));
  if (home) ::setenv("HOME", saved.c_str(), 1);
  else ::unsetenv("HOME");

  AuthConfig no_docker;
  no_docker.default_source = AuthSource::anonymous();
  no_docker.docker_config_path = dir / "config.json";
  AuthResolver not_needed(no_docker);
  EXPECT_FALSE(not_needed.load_error().has_value()) << "the file is not read when no source needs it";
}

TEST(AuthResolver, DockerConfigDirectoryReplacesTheHomeDirectory) {
  testing::TempDir dir;
  testing::write_file(dir / "home" / ".docker" / "config.json",
                      R"({"auths":{"r.io":{"username":"home","password":"p"}}})");
  testing::write_file(dir / "elsewhere" / "config.json",
                      R"({"auths":{"r.io":{"username":"dc","password":"q"}}})");
  struct Case {
    const char* name;
    std::optional<std::string> docker_config;  // nullopt: unset
    std::optional<BasicCredentials> expected;
  };
  const Case cases[] = {
      {"unset: the home directory's file", std::nullopt, pair("home", "p")},
      {"empty: the home directory's file", "", pair("home", "p")},
      {"set: its config.json", (dir / "elsewhere").string(), pair("dc", "q")},
      {"set to a directory without the file: nothing", (dir / "none").string(), std::nullopt},
  };
  const char* home = std::getenv("HOME");
  std::string saved_home = home ? home : "";
  const char* docker_config = std::getenv("DOCKER_CONFIG");
  std::string saved_docker_config = docker_config ? docker_config : "";
  ::setenv("HOME", (dir / "home").c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.docker_config) ::setenv("DOCKER_CONFIG", c.docker_config->c_str(), 1);
    else ::unsetenv("DOCKER_CONFIG");
    AuthResolver resolver(AuthConfig{});
    EXPECT_EQ(resolver.resolve_for_image("r.io/app"), c.expected);
  }
  if (home) ::setenv("HOME", saved_home.c_str(), 1);
  else ::unsetenv("HOME");
  if (docker_config) ::setenv("DOCKER_CONFIG", saved_docker_config.c_str(), 1);
  else ::unsetenv("DOCKER_CONFIG");
}

}  // namespace
}  // namespace korvan::core::auth
