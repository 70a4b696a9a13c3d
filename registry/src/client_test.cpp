#include "registry/src/client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/src/sha256.hpp"
#include "observability/testing/log_capture.hpp"
#include "registry/src/errors.hpp"
#include "testing/src/oci_image.hpp"
#include "testing/src/registry_fixture.hpp"

namespace korvan::registry {
namespace {

namespace fs = std::filesystem;
using testing::RegistryAuth;
using testing::RegistryFixture;
using testing::RegistryOptions;

// The busybox test image, built once per test process; its directory goes
// when the process exits.
const fs::path& busybox_layout() {
  static const testing::TempDir dir;
  static const fs::path layout = [] {
    fs::path path = dir.path() / "layout";
    testing::build_busybox_image(path);
    return path;
  }();
  return layout;
}

// Trusts a test CA for the lifetime of the object (OpenSSL reads
// SSL_CERT_FILE when a client first makes a TLS connection).
class TrustCa {
 public:
  explicit TrustCa(const fs::path& ca) {
    if (!ca.empty()) ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  }
  ~TrustCa() { ::unsetenv("SSL_CERT_FILE"); }
};

class RegistryClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVAN_REQUIRE(RegistryFixture::available(),
                   "docker-registry, skopeo, htpasswd and openssl (scripts/install-test-peers)");
    KORVAN_REQUIRE(testing::busybox_binary().has_value(), "busybox-static");
    auto rt = core::AsyncRuntime::create(4);
    ASSERT_TRUE(rt.has_value());
    rt_ = std::move(*rt);
  }
  template <class T>
  T run(core::Task<T> task) {
    return rt_->block_on(std::move(task));
  }
  std::unique_ptr<core::AsyncRuntime> rt_;
};

TEST_F(RegistryClientTest, PullsTheTestImageInEveryAuthMode) {
  struct Case {
    const char* name;
    RegistryOptions options;
  };
  RegistryOptions open;
  RegistryOptions basic;
  basic.auth = RegistryAuth::Basic;
  // The test's token endpoint is plain HTTP on a port of its own: not the
  // registry's origin, so no credentials ever go there and it hands tokens
  // to anyone (the refusal when it demands them is checked below).
  RegistryOptions token;
  token.auth = RegistryAuth::Token;
  token.user.clear();
  RegistryOptions tls = open;
  tls.tls = true;
  RegistryOptions tls_basic = basic;
  tls_basic.tls = true;
  RegistryOptions tls_token = token;
  tls_token.tls = true;
  tls_token.user.clear();
  std::vector<Case> cases = {{"open", open},           {"basic auth", basic},
                             {"bearer token", token},   {"TLS", tls},
                             {"TLS with basic auth", tls_basic}, {"TLS with bearer token", tls_token}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto registry = RegistryFixture::start(c.options);
    registry->push(busybox_layout(), "latest", "busybox:latest");
    TrustCa trust(c.options.tls ? registry->ca_cert() : fs::path());
    const std::string image = registry->host() + "/busybox:latest";
    auto creds = c.options.auth == RegistryAuth::None
                     ? RegistryCredentials::anonymous()
                     : RegistryCredentials::basic("korvan", core::Secret(c.options.password));

    if (c.options.auth != RegistryAuth::None && !c.options.user.empty()) {
      RegistryClient anonymous(std::make_shared<MemoryBlobCache>());
      auto refused = run(anonymous.pull_manifest(image, RegistryCredentials::anonymous()));
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().code(), make_error_code(Errc::RegistryOci)) << refused.error().flat();
      RegistryClient wrong(std::make_shared<MemoryBlobCache>());
      auto bad = run(wrong.pull_manifest(
          image, RegistryCredentials::basic(c.options.user, core::Secret("not-the-password"))));
      ASSERT_FALSE(bad.has_value());
      EXPECT_EQ(bad.error().flat().find("not-the-password"), std::string::npos);
    }

    RegistryClient client(std::make_shared<MemoryBlobCache>());
    auto manifest = run(client.pull_manifest(image, creds));
    ASSERT_TRUE(manifest.has_value()) << manifest.error().flat() << "\n" << registry->log();
    EXPECT_EQ(manifest->digest, core::sha256_digest(manifest->bytes));
    EXPECT_EQ(manifest->manifest.media_type, std::string(kOciManifestType));
    ASSERT_EQ(manifest->manifest.layers.size(), 1u);

    auto layers = run(client.pull_image_layers(image, creds));
    ASSERT_TRUE(layers.has_value()) << layers.error().flat();
    ASSERT_EQ(layers->size(), 1u);
    EXPECT_EQ(compute_sha256_digest(ByteView((*layers)[0].data)), manifest->manifest.layers[0].digest);
    EXPECT_EQ((*layers)[0].media_type, "application/vnd.oci.image.layer.v1.tar+gzip");

    auto config = run(client.pull_image_config(image, creds));
    ASSERT_TRUE(config.has_value()) << config.error().flat();
    EXPECT_EQ(config->cmd, std::vector<std::string>{"/bin/sh"});
    if (c.options.auth == RegistryAuth::Token) {
      EXPECT_GE(registry->tokens_issued(), 1);
    }
  }
}

TEST_F(RegistryClientTest, PlainTokenRealmOnAnotherPortNeverSeesThePassword) {
  // The registry's token endpoint demands the account, but it listens on
  // another port over plain HTTP: whoever holds that port would read the
  // password, so the client does not send it and the pull fails.
  RegistryOptions token;
  token.auth = RegistryAuth::Token;
  auto registry = RegistryFixture::start(token);
  registry->push(busybox_layout(), "latest", "busybox:latest");
  ASSERT_EQ(registry->token_realm().rfind("http://127.0.0.1:", 0), 0u);
  const int issued_for_push = registry->tokens_issued();
  RegistryClient client(std::make_shared<MemoryBlobCache>());
  auto pulled = run(client.pull_manifest(registry->host() + "/busybox:latest",
                                         RegistryCredentials::basic(token.user, core::Secret(token.password))));
  ASSERT_FALSE(pulled.has_value());
  EXPECT_NE(pulled.error().flat().find("authentication failed for registry"), std::string::npos)
      << pulled.error().flat();
  EXPECT_EQ(registry->tokens_issued(), issued_for_push) << "the endpoint issues none without the password";
}

TEST_F(RegistryClientTest, CachedImageNeedsNoRegistry) {
  auto registry = RegistryFixture::start();
  registry->push(busybox_layout(), "latest", "busybox:latest");
  const std::string image = registry->host() + "/busybox:latest";
  auto cache = std::make_shared<MemoryBlobCache>();
  RegistryClient first(cache);
  auto layers = run(first.pull_image_layers(image, RegistryCredentials::anonymous()));
  ASSERT_TRUE(layers.has_value()) << layers.error().flat();
  auto config = run(first.pull_image_config(image, RegistryCredentials::anonymous()));
  ASSERT_TRUE(config.has_value()) << config.error().flat();
  auto manifest = run(first.pull_manifest(image, RegistryCredentials::anonymous()));
  ASSERT_TRUE(manifest.has_value());

  registry.reset();  // nothing answers on that port any more
  RegistryClient second(cache);
  auto again = run(second.pull_image_layers(image, RegistryCredentials::anonymous()));
  ASSERT_TRUE(again.has_value()) << again.error().flat();
  EXPECT_EQ((*again)[0].data, (*layers)[0].data);
  auto cached = run(second.pull_manifest(image, RegistryCredentials::anonymous()));
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->digest, manifest->digest) << "the cache keeps the registry's bytes";
  EXPECT_EQ(cached->bytes, manifest->bytes);
}

TEST_F(RegistryClientTest, RefreshResolvesTheTagAgainWhileCacheFirstTrustsTheCache) {
  auto registry = RegistryFixture::start();
  testing::TempDir dir;
  testing::OciLayoutBuilder builder(dir / "layout");
  testing::write_file(dir / "v1" / "version", "1\n");
  testing::write_file(dir / "v2" / "version", "2\n");
  auto v1 = builder.add_image({builder.add_layer_from_dir(dir / "v1")}, {});
  auto v2 = builder.add_image({builder.add_layer_from_dir(dir / "v2")}, {});
  builder.tag("v1", v1);
  builder.tag("v2", v2);
  registry->push(builder.dir(), "v1", "app:latest");
  const std::string image = registry->host() + "/app:latest";
  auto cache = std::make_shared<MemoryBlobCache>();
  RegistryClient client(cache);
  auto first = run(client.pull_manifest(image, RegistryCredentials::anonymous()));
  ASSERT_TRUE(first.has_value()) << first.error().flat();
  EXPECT_EQ(first->digest, v1.digest);

  registry->push(builder.dir(), "v2", "app:latest");
  auto trusted = run(client.pull_manifest(image, RegistryCredentials::anonymous(), ManifestPolicy::CacheFirst));
  ASSERT_TRUE(trusted.has_value());
  EXPECT_EQ(trusted->digest, v1.digest);
  auto refreshed = run(client.pull_manifest(image, RegistryCredentials::anonymous(), ManifestPolicy::Refresh));
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().flat();
  EXPECT_EQ(refreshed->digest, v2.digest);
  auto after = run(client.pull_manifest(image, RegistryCredentials::anonymous()));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->digest, v2.digest) << "the refreshed manifest replaced the cached one";
}

TEST_F(RegistryClientTest, ResolvesIndexesAndDigestReferences) {
  auto registry = RegistryFixture::start();
  testing::TempDir dir;
  testing::OciLayoutBuilder builder(dir / "layout");
  testing::write_file(dir / "root" / "hello", "hello\n");
  auto layer = builder.add_layer_from_dir(dir / "root");
  auto amd64 = builder.add_image({layer}, {}, "linux", "amd64");
  auto arm64 = builder.add_image({layer}, {}, "linux", "arm64");
  builder.tag("multi", builder.add_index({{arm64, {"linux", "arm64"}}, {amd64, {"linux", "amd64"}}}));
  builder.tag("armonly", builder.add_index({{arm64, {"linux", "arm64"}}}));
  registry->push(builder.dir(), "multi", "multi:latest", /*all=*/true);
  registry->push(builder.dir(), "armonly", "armonly:latest", /*all=*/true);
  registry->push(busybox_layout(), "latest", "docker-format:latest", false, "v2s2");

  auto cache = std::make_shared<MemoryBlobCache>();
  RegistryClient client(cache);
  auto multi = run(client.pull_manifest(registry->host() + "/multi:latest", RegistryCredentials::anonymous()));
  ASSERT_TRUE(multi.has_value()) << multi.error().flat();
  EXPECT_EQ(multi->digest, amd64.digest);
  auto stored = run(cache->get("manifest:" + registry->host() + "/multi:latest"));
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ(compute_sha256_digest(ByteView(**stored)), amd64.digest) << "the platform manifest is cached";

  auto arm = run(client.pull_manifest(registry->host() + "/armonly:latest", RegistryCredentials::anonymous()));
  ASSERT_FALSE(arm.has_value());
  EXPECT_NE(arm.error().flat().find("no entry found in image index manifest matching client's default platform"),
            std::string::npos)
      << arm.error().flat();

  auto by_digest = run(client.pull_manifest(registry->host() + "/multi@" + amd64.digest,
                                            RegistryCredentials::anonymous()));
  ASSERT_TRUE(by_digest.has_value()) << by_digest.error().flat();
  EXPECT_EQ(by_digest->digest, amd64.digest);

  auto docker = run(client.pull_image_layers(registry->host() + "/docker-format:latest",
                                             RegistryCredentials::anonymous()));
  ASSERT_TRUE(docker.has_value()) << docker.error().flat();
  EXPECT_EQ((*docker)[0].media_type, "application/vnd.docker.image.rootfs.diff.tar.gzip");
  auto docker_manifest = run(client.pull_manifest(registry->host() + "/docker-format:latest",
                                                  RegistryCredentials::anonymous()));
  ASSERT_TRUE(docker_manifest.has_value());
  EXPECT_EQ(docker_manifest->manifest.media_type, std::string(kDockerManifestType));
}

}  // namespace
}  // namespace korvan::registry

namespace korvan::registry {
namespace {

TEST(RegistryReference, SplitsByTheReferenceGrammar) {
  struct Case {
    std::string text;
    std::string registry, repository, tag;
    std::optional<std::string> digest;
  };
  const std::string d = "sha256:" + std::string(64, 'b');
  for (const auto& c : std::vector<Case>{
           {"busybox", "docker.io", "library/busybox", "latest", std::nullopt},
           {"team/app:1.0", "docker.io", "team/app", "1.0", std::nullopt},
           {"127.0.0.1:5000/busybox:latest", "127.0.0.1:5000", "busybox", "latest", std::nullopt},
           {"localhost/a/b@" + d, "localhost", "a/b", "latest", d},
           {"reg.io/app:v1@" + d, "reg.io", "app", "v1", d},
           {"[::1]:5000/app", "[::1]:5000", "app", "latest", std::nullopt},
           {"reg.io/my_app__x/a-b--c", "reg.io", "my_app__x/a-b--c", "latest", std::nullopt},
       }) {
    auto ref = parse_registry_reference(c.text);
    ASSERT_TRUE(ref.has_value()) << c.text << ": " << ref.error().flat();
    EXPECT_EQ(ref->registry, c.registry) << c.text;
    EXPECT_EQ(ref->repository, c.repository) << c.text;
    EXPECT_EQ(ref->tag, c.tag) << c.text;
    EXPECT_EQ(ref->digest, c.digest) << c.text;
  }
  EXPECT_EQ(parse_registry_reference("busybox")->api_host(), "registry-1.docker.io");
  for (const char* bad : {"", "App", "a:", "a@sha256:12", "a@md5:" "0123456789abcdef0123456789abcdef", "a/-b",
                          "a//b", "host:port/app", "reg.io/", ":tag", "a:-x"}) {
    EXPECT_FALSE(parse_registry_reference(bad).has_value()) << bad;
  }
}

// The resolver every pull uses says once, under its own target, that the
// user's Docker client configuration could not be loaded; a missing file is
// no failure and says nothing.
TEST(AuthResolverOfPulls, LogsAConfigurationThatCannotBeLoaded) {
  struct Case {
    const char* name;
    std::optional<std::string> config;  // nothing: no file at all
    bool logged;
  };
  for (const auto& c : std::vector<Case>{{"malformed", std::string("{\"auths\": [1]"), true},
                                         {"wrong member type", std::string(R"({"auths":{"r.io":{"auth":1}}})"), true},
                                         {"readable", std::string(R"({"auths":{}})"), false},
                                         {"missing", std::nullopt, false}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    core::auth::AuthConfig config;
    config.docker_config_path = dir.path() / "config.json";
    if (c.config) testing::write_file(*config.docker_config_path, *c.config);
    obs::testing::LogCapture logs;
    auto resolver = make_auth_resolver(config);
    EXPECT_FALSE(resolver.resolve_for_image("r.io/app:1").has_value());
    std::vector<std::string> seen;
    for (const auto& e : logs.events()) {
      if (e.message != "Failed to load Docker config, using anonymous auth as fallback") continue;
      EXPECT_EQ(e.target, "korvan_core::auth::resolver");
      EXPECT_EQ(e.level, obs::Level::Debug);
      EXPECT_TRUE(e.fields.empty());
      seen.push_back(e.message);
    }
    EXPECT_EQ(seen.size(), c.logged ? 1u : 0u);
  }
}

}  // namespace
}  // namespace korvan::registry
