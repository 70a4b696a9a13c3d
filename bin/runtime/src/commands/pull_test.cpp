#include "bin/runtime/src/commands/pull.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <condition_variable>
#include <mutex>

#include "core/src/base64.hpp"
#include "core/src/sha256.hpp"
#include "registry/src/local_registry.hpp"
#include "testing/src/http_server.hpp"
#include "testing/src/oci_image.hpp"
#include "testing/src/registry_fixture.hpp"

namespace korvan::cli {
namespace {

namespace fs = std::filesystem;
using testing::RegistryAuth;
using testing::RegistryFixture;
using testing::RegistryOptions;

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(PullReference, SplitsNameAndTagLikeTheStore) {
  struct Case {
    std::string image, name, tag;
  };
  for (const auto& c : std::vector<Case>{
           {"nginx:1.25", "nginx", "1.25"},
           {"nginx", "nginx", "latest"},
           {"nginx:", "nginx:", "latest"},
           {"reg:5000/app", "reg:5000/app", "latest"},
           {"app@sha256:abc", "app", "sha256:abc"},
           {"127.0.0.1:5000/busybox:latest", "127.0.0.1:5000/busybox", "latest"},
           {"app:v1@sha256:abc", "app:v1", "sha256:abc"},
           // Split at the last "@": what follows it is the digest.
           {"a@b@sha256:abc", "a@b", "sha256:abc"},
       }) {
    EXPECT_EQ(korvan::registry::split_store_reference(c.image), (korvan::registry::StoreReference{c.name, c.tag})) << c.image;
  }
}

class PullCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVAN_REQUIRE(RegistryFixture::available(),
                   "docker-registry, skopeo, htpasswd and openssl (scripts/install-test-peers)");
    KORVAN_REQUIRE(testing::busybox_binary().has_value(), "busybox-static");
    layout_ = scratch_.path() / "layout";
    manifest_ = testing::build_busybox_image(layout_);
  }
  testing::TempDir scratch_;
  fs::path layout_;
  testing::OciDescriptor manifest_;
};

TEST_F(PullCommandTest, StoresTheImageInEveryAuthMode) {
  struct Case {
    const char* name;
    RegistryAuth auth;
    bool tls;
  };
  for (const auto& c : std::vector<Case>{{"open", RegistryAuth::None, false},
                                         {"basic auth", RegistryAuth::Basic, false},
                                         {"bearer token", RegistryAuth::Token, false},
                                         {"TLS with basic auth", RegistryAuth::Basic, true}}) {
    SCOPED_TRACE(c.name);
    RegistryOptions options;
    options.auth = c.auth;
    options.tls = c.tls;
    // The fixture's token endpoint is plain HTTP on a port of its own, where
    // no password is ever sent: it hands tokens to anyone.
    if (c.auth == RegistryAuth::Token) options.user.clear();
    auto registry = RegistryFixture::start(options);
    registry->push(layout_, "latest", "busybox:latest");

    // Credentials reach the command the way they reach docker: the user's
    // client configuration file.
    testing::TempDir home;
    testing::write_file(home / ".docker" / "config.json",
                        R"({"auths":{")" + registry->host() + R"(":{"auth":")" +
                            core::base64_encode(options.user + ":" + options.password) + R"("}}})");
    ScopedEnv home_env("HOME", home.path().string());
    std::optional<ScopedEnv> ca;
    if (c.tls) ca.emplace("SSL_CERT_FILE", registry->ca_cert().string());

    testing::TempDir base;
    std::ostringstream out;
    const std::string image = registry->host() + "/busybox:latest";
    auto status = core::block_on(pull_image_to_store(image, base.path(), out));
    ASSERT_TRUE(status.has_value()) << core::render_error_report(status.error()) << "\n" << registry->log();

    const std::string text = out.str();
    EXPECT_EQ(text.rfind("Pulling " + image + "...\nFetching manifest...\n  Manifest: " +
                             manifest_.digest.substr(0, 19) + " (1 layers)\n  Total size: ",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find(" MB\n\nPulling layers...\n  Downloaded 1 layers\n  Layer 1: sha256:"), std::string::npos)
        << text;
    EXPECT_NE(text.find("\nPull complete!\n  Image: " + registry->host() + "/busybox:latest\n  Digest: " +
                        manifest_.digest + "\n  Layers: 1\n"),
              std::string::npos)
        << text;

    const fs::path store = base.path() / "registry";
    const std::string safe = "127.0.0.1_" + std::to_string(std::stoi(registry->host().substr(10))) + "_busybox";
    EXPECT_EQ(testing::read_file(store / "manifests" / safe / "tags" / "latest"), manifest_.digest);
    std::string stored = testing::read_file(store / "manifests" / safe / "sha256" / manifest_.digest.substr(7));
    EXPECT_EQ(core::sha256_digest(stored), manifest_.digest) << "the manifest is stored as sent";
    EXPECT_EQ(stored, testing::read_file(layout_ / "blobs" / "sha256" / manifest_.digest.substr(7)));
    std::string index = testing::read_file(store / "index.json");
    EXPECT_NE(index.find("\"" + registry->host() + "/busybox\": {"), std::string::npos) << index;
    size_t blobs = 0;
    for (const auto& entry : fs::directory_iterator(store / "blobs" / "sha256")) {
      EXPECT_EQ(core::sha256_hex(testing::read_file(entry.path())), entry.path().filename().string());
      ++blobs;
    }
    EXPECT_EQ(blobs, 2u) << "one layer and the configuration";
  }
}

TEST_F(PullCommandTest, FailuresNameTheStepThatFailed) {
  auto registry = RegistryFixture::start();
  testing::TempDir base;
  std::ostringstream out;
  auto missing = core::block_on(pull_image_to_store(registry->host() + "/nothing:here", base.path(), out));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Failed to pull manifest");
  EXPECT_FALSE(fs::exists(base.path() / "registry")) << "nothing is stored before the layers arrive";

  // A file where the state directory must go is named where the state
  // directory is opened, before anything is fetched.
  testing::write_file(base.path() / "blocked", "a file where a directory must go");
  auto blocked = core::block_on(pull_image_to_store("busybox", base.path() / "blocked", out));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message(), "Failed to open local registry");
  EXPECT_NE(blocked.error().flat().find((base.path() / "blocked").string()), std::string::npos)
      << blocked.error().flat();
}

TEST_F(PullCommandTest, FailedPullLeavesNoBlobInTheStore) {
  // The layer arrives, the configuration does not: nothing may be left in
  // the store that no manifest refers to.
  const std::string layer = "layer bytes";
  const std::string layer_digest = core::sha256_digest(layer);
  const std::string config_digest = core::sha256_digest("{}");
  const std::string manifest =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" +
      config_digest + R"(","size":2},"layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","digest":")" +
      layer_digest + R"(","size":11}]})";
  korvan::testing::TestHttpServer registry([&](const korvan::testing::TestHttpRequest& r) {
    using korvan::testing::TestHttpResponse;
    if (r.target == "/v2/app/manifests/latest")
      return TestHttpResponse::text(200, manifest, "application/vnd.oci.image.manifest.v1+json");
    if (r.target.ends_with(layer_digest)) return TestHttpResponse::text(200, layer);
    return TestHttpResponse::text(404, R"({"errors":[{"code":"BLOB_UNKNOWN","message":"blob unknown"}]})");
  });
  testing::TempDir base;
  std::ostringstream out;
  auto status = core::block_on(
      pull_image_to_store("127.0.0.1:" + std::to_string(registry.port()) + "/app:latest", base.path(), out));
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "Failed to pull config blob");
  const fs::path blobs = base.path() / "registry" / "blobs" / "sha256";
  if (fs::exists(blobs)) EXPECT_TRUE(fs::is_empty(blobs));
  EXPECT_FALSE(fs::exists(base.path() / "registry" / "index.json"));
}

TEST_F(PullCommandTest, PrintsEveryLineInOrderForAManyLayeredImage) {
  // Three layers of which the first arrives last: the lines still follow the
  // manifest, and the sizes are the layers' own.
  const std::vector<std::string> layers = {std::string(3 << 20, 'a'), std::string(1 << 20, 'b'), "c"};
  const std::string config = "{}";
  std::string manifest =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" +
      core::sha256_digest(config) + R"(","size":2},"layers":[)";
  for (size_t i = 0; i < layers.size(); ++i) {
    manifest += (i ? "," : "") + std::string(R"({"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","digest":")") +
                core::sha256_digest(layers[i]) + R"(","size":)" + std::to_string(layers[i].size()) + "}";
  }
  manifest += "]}";
  // The first layer is held back until the last one has been served.
  std::mutex mu;
  std::condition_variable cv;
  bool last_served = false;
  korvan::testing::TestHttpServer registry([&](const korvan::testing::TestHttpRequest& r) {
    using korvan::testing::TestHttpResponse;
    if (r.target == "/v2/app/manifests/v1")
      return TestHttpResponse::text(200, manifest, "application/vnd.oci.image.manifest.v1+json");
    if (r.target.ends_with(core::sha256_digest(layers[0]))) {
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return last_served; });
      return TestHttpResponse::text(200, layers[0]);
    }
    if (r.target.ends_with(core::sha256_digest(layers[1]))) return TestHttpResponse::text(200, layers[1]);
    if (r.target.ends_with(core::sha256_digest(layers[2]))) {
      {
        std::lock_guard lock(mu);
        last_served = true;
      }
      cv.notify_all();
      return TestHttpResponse::text(200, layers[2]);
    }
    if (r.target.ends_with(core::sha256_digest(config))) return TestHttpResponse::text(200, config);
    return TestHttpResponse::text(404, "{}");
  });
  testing::TempDir base;
  std::ostringstream out;
  const std::string image = "127.0.0.1:" + std::to_string(registry.port()) + "/app:v1";
  auto status = core::block_on(pull_image_to_store(image, base.path(), out));
  ASSERT_TRUE(status.has_value()) << core::render_error_report(status.error());
  const std::string digest = core::sha256_digest(manifest);
  auto short_of = [](const std::string& d) { return d.substr(0, 19); };
  EXPECT_EQ(out.str(), "Pulling " + image + "...\n"
                       "Fetching manifest...\n"
                       "  Manifest: " + short_of(digest) + " (3 layers)\n"
                       "  Total size: 4.00 MB\n"
                       "\n"
                       "Pulling layers...\n"
                       "  Downloaded 3 layers\n"
                       "  Layer 1: " + short_of(core::sha256_digest(layers[0])) + " (3.00 MB)\n"
                       "  Layer 2: " + short_of(core::sha256_digest(layers[1])) + " (1.00 MB)\n"
                       "  Layer 3: " + short_of(core::sha256_digest(layers[2])) + " (0.00 MB)\n"
                       "\n"
                       "Pull complete!\n"
                       "  Image: 127.0.0.1:" + std::to_string(registry.port()) + "/app:v1\n"
                       "  Digest: " + digest + "\n"
                       "  Layers: 3\n");
}

// The real program, as a user runs it: it writes the fixed store under
// /var/lib/korvan, so it needs root.
TEST_F(PullCommandTest, ProgramPullsFromTheRealRegistry) {
  KORVAN_REQUIRE(testing::is_root(), "root (pull writes /var/lib/korvan/registry)");
  KORVAN_REQUIRE(fs::exists(testing::korvan_binary()), "the built korvan program");
  auto registry = RegistryFixture::start();
  registry->push(layout_, "latest", "busybox:latest");
  const std::string image = registry->host() + "/busybox:latest";
  auto ok = testing::run_command({testing::korvan_binary().string(), "pull", image});
  EXPECT_EQ(ok.exit_code, 0) << ok.out << ok.err;
  EXPECT_NE(ok.out.find("Pull complete!\n  Image: " + image + "\n  Digest: " + manifest_.digest), std::string::npos)
      << ok.out;

  auto missing = testing::run_command({testing::korvan_binary().string(), "pull", registry->host() + "/nothing"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("Error: Failed to pull manifest"), std::string::npos) << missing.err;
}


// Through the program: a layer on a slow steady link is pulled whatever its
// pace, and one whose registry stalls mid-body ends with the blob and the
// silence named, under the read time-out KORVAN_REGISTRY_READ_TIMEOUT sets.
TEST(PullProgram, SlowLinksCompleteAndStalledOnesEndOnSilence) {
  KORVAN_REQUIRE(fs::exists(testing::korvan_binary()), "the built korvan program");
  const std::string steady(12 * 1024, 's');  // 1 KiB every 250 ms: three times the time-out
  const std::string stalled(8 << 20, 'x');   // declared whole, sent 1,000 bytes in
  const std::string config = "{}";
  auto manifest_for = [&](const std::string& layer) {
    return R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" +
           core::sha256_digest(config) +
           R"(","size":2},"layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","digest":")" +
           core::sha256_digest(layer) + R"(","size":)" + std::to_string(layer.size()) + "}]}";
  };
  korvan::testing::TestHttpServer registry([&](const korvan::testing::TestHttpRequest& r) {
    using korvan::testing::TestHttpResponse;
    if (r.target == "/v2/app/manifests/steady")
      return TestHttpResponse::text(200, manifest_for(steady), "application/vnd.oci.image.manifest.v1+json");
    if (r.target == "/v2/app/manifests/stalled")
      return TestHttpResponse::text(200, manifest_for(stalled), "application/vnd.oci.image.manifest.v1+json");
    if (r.target.ends_with(core::sha256_digest(config))) return TestHttpResponse::text(200, config);
    if (r.target.ends_with(core::sha256_digest(steady))) {
      auto drip = TestHttpResponse::text(200, steady);
      drip.drip_interval = std::chrono::milliseconds(250);
      drip.drip_bytes = 1024;
      return drip;
    }
    if (r.target.ends_with(core::sha256_digest(stalled))) {
      TestHttpResponse stall;
      stall.raw = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(stalled.size()) + "\r\n\r\n" +
                  stalled.substr(0, 1000);
      stall.drip_interval = std::chrono::milliseconds(100);
      stall.drip_bytes = 1000;
      stall.stall_after_body = true;
      return stall;
    }
    return TestHttpResponse::text(404, "{}");
  });
  const std::string host = "127.0.0.1:" + std::to_string(registry.port());
  struct Case {
    const char* name;
    std::string tag;
    bool completes;
  };
  for (const auto& c : std::vector<Case>{{"steady", "steady", true}, {"stalled", "stalled", false}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir state;
    auto pulled = testing::run_command(
        {testing::korvan_binary().string(), "--state-dir", state.path().string(), "pull", host + "/app:" + c.tag},
        {"KORVAN_REGISTRY_READ_TIMEOUT=1s"});
    if (c.completes) {
      EXPECT_EQ(pulled.exit_code, 0) << pulled.out << pulled.err;
      EXPECT_NE(pulled.out.find("Pull complete!"), std::string::npos) << pulled.out;
      EXPECT_EQ(testing::read_file(state.path() / "registry" / "blobs" / "sha256" /
                                   core::sha256_digest(steady).substr(7)),
                steady);
      continue;
    }
    EXPECT_NE(pulled.exit_code, 0) << pulled.out << pulled.err;
    EXPECT_NE(pulled.err.find("Failed to fetch blob " + core::sha256_digest(stalled)), std::string::npos)
        << pulled.err;
    EXPECT_NE(pulled.err.find("nothing received for 1s"), std::string::npos) << pulled.err;
    // Nothing of the stalled pull is left: no blob, no staging directory.
    const fs::path blobs = state.path() / "registry" / "blobs";
    for (const auto& e : fs::recursive_directory_iterator(blobs)) EXPECT_TRUE(e.is_directory()) << e.path();
    for (const auto& e : fs::directory_iterator(blobs)) EXPECT_FALSE(e.path().filename().string().starts_with(".incoming-"));
  }
}

}  // namespace
}  // namespace korvan::cli
