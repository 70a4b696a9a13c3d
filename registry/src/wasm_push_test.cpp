#include "registry/src/wasm_push.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "core/src/async.hpp"
#include "core/src/secret.hpp"
#include "core/src/sha256.hpp"
#include "observability/testing/log_capture.hpp"
#include "registry/src/cache.hpp"
#include "registry/src/client.hpp"
#include "testing/src/http_server.hpp"
#include "testing/src/registry_fixture.hpp"
#include "testing/src/support.hpp"

namespace korvan::registry {
namespace {

namespace fs = std::filesystem;
using korvan::testing::TestHttpRequest;
using korvan::testing::TestHttpResponse;
using korvan::testing::TestHttpServer;

// A preview 1 module of one empty function type.
const std::string kModule("\0asm\x01\0\0\0\x01\x04\x01\x60\0\0", 14);

WasmExportResult artifact(const fs::path& dir, const std::string& binary = kModule) {
  std::ofstream(dir / "app.wasm", std::ios::binary) << binary;
  auto r = core::block_on(export_wasm_as_oci(WasmExportConfig{dir / "app.wasm", "app", {}, std::nullopt}));
  EXPECT_TRUE(r);
  return std::move(r).value();
}

// The manifest is written in canonical form: no whitespace, members sorted,
// no annotations anywhere, the config always the two bytes "{}".
TEST(WasmPush, ManifestIsCanonical) {
  korvan::testing::TempDir dir;
  WasmExportResult a = artifact(dir.path());
  EXPECT_EQ(wasm_push_manifest(a),
            "{\"artifactType\":\"application/vnd.wasm.module.v1+wasm\","
            "\"config\":{\"digest\":\"sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a\","
            "\"mediaType\":\"application/vnd.wasm.config.v0+json\",\"size\":2},"
            "\"layers\":[{\"digest\":\"" + a.wasm_layer_digest + "\",\"mediaType\":\"application/wasm\",\"size\":14}],"
            "\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\"schemaVersion\":2}");
  // Only '"' and '\' are escaped; other characters pass unchanged.
  a.artifact_type = "a\"b\\c\td";
  EXPECT_NE(wasm_push_manifest(a).find("\"artifactType\":\"a\\\"b\\\\c\td\""), std::string::npos);
}

// A pushed artifact reads back through the registry byte for byte, under
// every kind of access, with the blobs uploaded in chunks; the reported
// digest is that of the stored manifest and the reference is the caller's.
TEST(WasmPush, ArtifactReadsBackFromTheRegistry) {
  KORVAN_REQUIRE(korvan::testing::RegistryFixture::available(), "the reference registry and skopeo");
  korvan::testing::TempDir dir;
  WasmExportResult a = artifact(dir.path());
  struct Case {
    korvan::testing::RegistryAuth auth;
    RegistryCredentials creds;
    std::size_t chunk;
  };
  std::vector<Case> cases = {
      {korvan::testing::RegistryAuth::None, RegistryCredentials::anonymous(), 8u << 20},
      {korvan::testing::RegistryAuth::None, RegistryCredentials::anonymous(), 5},
      {korvan::testing::RegistryAuth::Basic, RegistryCredentials::basic("korvan", core::Secret("pull-secret-42")), 4},
      {korvan::testing::RegistryAuth::Token, RegistryCredentials::basic("korvan", core::Secret("pull-secret-42")), 8u << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.auth));
    SCOPED_TRACE(c.chunk);
    korvan::testing::RegistryOptions options;
    options.auth = c.auth;
    // The test's token endpoint is plain HTTP on a port of its own, which
    // never sees the password: it hands tokens to anyone.
    if (c.auth == korvan::testing::RegistryAuth::Token) options.user.clear();
    auto registry = korvan::testing::RegistryFixture::start(options);
    std::string ref = registry->host() + "/wasm/app:v1";
    RegistryClientOptions client_options;
    client_options.upload_chunk_size = c.chunk;
    const RegistryClient client = make_push_client(client_options);
    auto pushed = core::block_on(push_wasm(client, ref, a, c.creds));
    ASSERT_TRUE(pushed) << pushed.error().flat() << registry->log();
    EXPECT_EQ(pushed->blobs_pushed, (std::vector<std::string>{a.config_digest, a.wasm_layer_digest}));
    EXPECT_EQ(pushed->reference, ref);

    std::vector<std::string> creds_args;
    if (c.auth == korvan::testing::RegistryAuth::Basic) creds_args = {"--creds", "korvan:pull-secret-42"};
    std::vector<std::string> argv = {"skopeo", "inspect", "--raw", "--tls-verify=false"};
    argv.insert(argv.end(), creds_args.begin(), creds_args.end());
    argv.push_back("docker://" + ref);
    auto raw = korvan::testing::run_command(argv);
    ASSERT_EQ(raw.exit_code, 0) << raw.err;
    EXPECT_EQ(raw.out, wasm_push_manifest(a));
    EXPECT_EQ(pushed->manifest_digest, "sha256:" + core::sha256_hex(raw.out));

    // The binary comes back whole through the pull side.
    RegistryClient reader(std::make_shared<MemoryBlobCache>());
    auto back = core::block_on(reader.pull_wasm(ref, c.creds));
    ASSERT_TRUE(back) << back.error().flat();
    EXPECT_EQ(std::string(back->data.begin(), back->data.end()), kModule);

    // Pushing again succeeds.
    EXPECT_TRUE(core::block_on(push_wasm(client, ref, a, c.creds)));
  }
}

// A push logs its steps in order inside the "push_wasm" span.
TEST(WasmPush, StepsAreLoggedInsideTheSpan) {
  KORVAN_REQUIRE(korvan::testing::RegistryFixture::available(), "the reference registry and skopeo");
  korvan::testing::TempDir dir;
  WasmExportResult a = artifact(dir.path());
  auto registry = korvan::testing::RegistryFixture::start();
  const std::string ref = registry->host() + "/wasm/app:v2";
  obs::testing::LogCapture capture;
  const RegistryClient client = make_push_client();
  auto pushed = core::block_on(push_wasm(client, ref, a, RegistryCredentials::anonymous()));
  ASSERT_TRUE(pushed) << pushed.error().flat();
  EXPECT_EQ(capture.messages("korvan_registry::client"),
            (std::vector<std::string>{"INFO pushing WASM artifact to registry", "DEBUG pushing config blob",
                                      "DEBUG pushing WASM layer blob", "DEBUG pushing manifest",
                                      "INFO WASM artifact pushed successfully"}));
  using Fields = std::vector<std::pair<std::string, std::string>>;
  for (const auto& e : capture.events()) {
    if (e.target != "korvan_registry::client") continue;
    if (e.message == "close") {
      ASSERT_FALSE(e.spans.empty());
      EXPECT_EQ(e.spans.back().name, "push_wasm");
      EXPECT_EQ(e.spans.back().fields,
                (Fields{{"reference", ref}, {"wasm_size", "14"}, {"wasi_version", "wasip1"}}));
      continue;
    }
    EXPECT_EQ(e.span_path(), "push_wasm") << e.message;
    if (e.message == "pushing WASM artifact to registry") {
      EXPECT_EQ(e.fields, (Fields{{"reference", ref},
                                  {"wasm_size", "14"},
                                  {"wasi_version", "wasip1"},
                                  {"artifact_type", "application/vnd.wasm.module.v1+wasm"}}));
    } else if (e.message == "pushing config blob") {
      EXPECT_EQ(e.fields, (Fields{{"digest", a.config_digest}, {"size", "2"}}));
    } else if (e.message == "pushing WASM layer blob") {
      EXPECT_EQ(e.fields, (Fields{{"digest", a.wasm_layer_digest}, {"size", "14"}}));
    } else if (e.message == "pushing manifest") {
      EXPECT_EQ(e.fields, (Fields{{"config_digest", a.config_digest}, {"wasm_digest", a.wasm_layer_digest}}));
    } else if (e.message == "WASM artifact pushed successfully") {
      EXPECT_EQ(e.fields,
                (Fields{{"reference", ref}, {"manifest_digest", pushed->manifest_digest}, {"blobs_pushed", "2"}}));
    }
  }
}

// Each failing step names itself; a bad reference fails before any request
// and before the first event.
TEST(WasmPush, FailuresAreNamed) {
  korvan::testing::TempDir dir;
  WasmExportResult a = artifact(dir.path());
  const RegistryClient client = make_push_client();
  {
    obs::testing::LogCapture capture;
    auto bad = core::block_on(push_wasm(client, "Not A Reference", a, RegistryCredentials::anonymous()));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid image reference: Not A Reference");
    EXPECT_TRUE(capture.messages("korvan_registry::client").empty());
  }

  // A scripted registry that fails the step a row names.
  enum class FailAt { Token, ConfigBlob, LayerBlob, Manifest };
  struct Row {
    FailAt fail;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {FailAt::Token, "authentication failed for registry 127.0.0.1:PORT: "},
      {FailAt::ConfigBlob, "failed to upload blob " + a.config_digest + ": "},
      {FailAt::LayerBlob, "failed to upload blob " + a.wasm_layer_digest + ": "},
      {FailAt::Manifest, "failed to upload manifest: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expected);
    std::mutex mu;
    std::vector<std::string> seen;
    TestHttpServer server([&](const TestHttpRequest& r) {
      {
        std::lock_guard lock(mu);
        seen.push_back(r.method + " " + r.target.substr(0, r.target.find('?')));
      }
      if (r.target == "/v2/") {
        if (row.fail == FailAt::Token) return TestHttpResponse::text(401, "no");
        return TestHttpResponse::text(200, "{}", "application/json");
      }
      if (r.method == "POST") {
        TestHttpResponse resp = TestHttpResponse::text(202, "");
        resp.headers.push_back({"Location", "/v2/wasm/app/blobs/uploads/u1"});
        return resp;
      }
      if (r.method == "PATCH") {
        bool config = r.body == "{}";
        if ((config && row.fail == FailAt::ConfigBlob) || (!config && row.fail == FailAt::LayerBlob)) {
          return TestHttpResponse::text(500, "disk full");
        }
        TestHttpResponse resp = TestHttpResponse::text(202, "");
        resp.headers.push_back({"Location", "/v2/wasm/app/blobs/uploads/u1"});
        return resp;
      }
      if (r.method == "PUT" && r.target.find("/blobs/") != std::string::npos) return TestHttpResponse::text(201, "");
      if (r.method == "PUT") return TestHttpResponse::text(row.fail == FailAt::Manifest ? 400 : 201, "bad manifest");
      return TestHttpResponse::text(404, "");
    });
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    auto failed = core::block_on(push_wasm(client, host + "/wasm/app:v1", a, RegistryCredentials::anonymous()));
    ASSERT_FALSE(failed);
    std::string expected = row.expected;
    if (auto at = expected.find("PORT"); at != std::string::npos) expected.replace(at, 4, std::to_string(server.port()));
    EXPECT_EQ(failed.error().message().rfind(expected, 0), 0u) << failed.error().flat();
    // Nothing is attempted after the failing step.
    std::lock_guard lock(mu);
    const bool manifest_sent = std::any_of(seen.begin(), seen.end(), [](const std::string& s) {
      return s.find("/manifests/") != std::string::npos;
    });
    EXPECT_EQ(manifest_sent, row.fail == FailAt::Manifest);
  }
}

}  // namespace
}  // namespace korvan::registry
