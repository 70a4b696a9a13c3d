// The registry client against a scripted registry that sends what a real one
// never should: wrong or oversized content, truncated bodies, redirect and
// 401 loops, malformed manifests.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>

#include "core/src/base64.hpp"
#include "core/src/sha256.hpp"
#include "registry/src/client.hpp"
#include "registry/src/errors.hpp"
#include "testing/src/http_server.hpp"

namespace korvan::registry {
namespace {

using testing::TestHttpRequest;
using testing::TestHttpResponse;
using testing::TestHttpServer;

std::string manifest_json(const std::vector<std::pair<std::string, std::int64_t>>& layers,
                          const std::string& config_digest = core::sha256_digest("{}"),
                          const std::string& extra = "") {
  std::string out = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)" + extra +
                    R"("config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" +
                    config_digest + R"(","size":2},"layers":[)";
  for (size_t i = 0; i < layers.size(); ++i) {
    out += (i ? "," : "") + std::string(R"({"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","digest":")") +
           layers[i].first + R"(","size":)" + std::to_string(layers[i].second) + "}";
  }
  return out + "]}";
}

TestHttpResponse json(std::string body, std::string type = "application/vnd.oci.image.manifest.v1+json") {
  return TestHttpResponse::text(200, std::move(body), std::move(type));
}

// Pulls one blob and reports whether it arrived.
core::Task<void> pull_into(RegistryClient client, std::string image, std::string digest,
                           std::shared_ptr<std::promise<bool>> done) {
  auto r = co_await client.pull_blob(image, digest, RegistryCredentials::anonymous());
  done->set_value(r.has_value());
}

class BadRegistryTest : public ::testing::Test {
 protected:
  template <class T>
  T run(core::Task<T> task) {
    return core::block_on(std::move(task));
  }
  std::string image(const TestHttpServer& s, const std::string& repo = "app:latest") {
    return "127.0.0.1:" + std::to_string(s.port()) + "/" + repo;
  }
};

TEST_F(BadRegistryTest, BlobsAreVerifiedAndBoundedBeforeTheyAreCached) {
  const std::string good = "the real layer";
  const std::string good_digest = core::sha256_digest(good);
  struct Case {
    const char* name;
    TestHttpResponse blob;
    std::int64_t declared;
    std::string expected;  // in the error chain
  };
  TestHttpResponse truncated;
  truncated.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nthe real";
  std::vector<Case> cases = {
      {"content of another digest", TestHttpResponse::text(200, "tampered layer!"), 15,
       "digest mismatch for blob: expected " + good_digest},
      {"body beyond the declared size", TestHttpResponse::text(200, good), 5,
       "is larger than its declared size of 5 bytes"},
      {"endless body beyond the declared size", TestHttpResponse::text(200, std::string(1 << 20, 'x')), 5,
       "is larger than its declared size of 5 bytes"},
      {"truncated body", truncated, 100,
       "connection closed before the answer was complete"},
      {"endless redirects", TestHttpResponse::redirect(307, "/v2/app/blobs/" + good_digest),
       static_cast<std::int64_t>(good.size()), "redirects"},
      {"blob unknown", TestHttpResponse::text(404, R"({"errors":[{"code":"BLOB_UNKNOWN","message":"blob unknown"}]})"),
       static_cast<std::int64_t>(good.size()), "404 Not Found: BLOB_UNKNOWN: blob unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server([&](const TestHttpRequest& r) {
      if (r.target == "/v2/app/manifests/latest") return json(manifest_json({{good_digest, c.declared}}));
      return c.blob;
    });
    auto cache = std::make_shared<MemoryBlobCache>();
    RegistryClient client(cache);
    auto layers = run(client.pull_image_layers(image(server), RegistryCredentials::anonymous()));
    ASSERT_FALSE(layers.has_value());
    EXPECT_TRUE(layers.error().has(Errc::RegistryOci));
    EXPECT_NE(layers.error().flat().find(c.expected), std::string::npos) << layers.error().flat();
    auto cached = run(cache->contains(good_digest));
    ASSERT_TRUE(cached.has_value());
    EXPECT_FALSE(*cached) << "nothing unverified is cached";
  }
}

// Runs `task` on a runtime of its own and waits for it at most `limit`: a
// pull that never ends fails the test instead of hanging it.
template <class T>
std::optional<T> finish_within(core::Task<T> task, std::chrono::seconds limit) {
  auto rt = core::AsyncRuntime::create(2);
  if (!rt) return std::nullopt;
  auto done = std::make_shared<std::promise<T>>();
  auto future = done->get_future();
  auto wrap = [](core::Task<T> t, std::shared_ptr<std::promise<T>> p) -> core::Task<void> {
    p->set_value(co_await std::move(t));
  };
  core::spawn((*rt)->executor(), wrap(std::move(task), done), "bounded task");
  if (future.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "still running after " << limit.count() << " s";
    std::_Exit(1);  // the runtime cannot be torn down under a hung task
  }
  return future.get();
}

TEST_F(BadRegistryTest, HugeDeclaredSizesEndThePullWithAnErrorNamingTheBlob) {
  const std::string small = "small layer";
  const std::string small_digest = core::sha256_digest(small);
  const std::string other = "a second layer";
  const std::string other_digest = core::sha256_digest(other);
  const std::string config_digest = core::sha256_digest("{}");
  const std::int64_t max_int64 = std::numeric_limits<std::int64_t>::max();
  const std::int64_t gib = 1ll << 30;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::int64_t>> layers;
    std::int64_t config_size;  // for the configuration pull
    std::uint64_t max_blob_size;
    std::string expected;  // in the layer pull's error; empty: the layers pull
    std::string config_expected;  // in the configuration pull's error; empty: it succeeds
  };
  const std::uint64_t default_max = RegistryClientOptions{}.max_blob_size;
  std::vector<Case> cases = {
      {"40 GiB layer", {{small_digest, 40 * gib}}, 2, default_max,
       "blob " + small_digest + " declares " + std::to_string(40 * gib) + " bytes, more than the limit of " +
           std::to_string(default_max) + " bytes",
       ""},
      {"largest int64 layer behind a good one", {{other_digest, 14}, {small_digest, max_int64}}, 2, default_max,
       "Failed to pull layer 1 (" + small_digest + ")", ""},
      {"10 GiB layer over a 1 MiB cap", {{small_digest, 10 * gib}}, 2, 1 << 20,
       "blob " + small_digest + " declares " + std::to_string(10 * gib) + " bytes, more than the limit of 1048576 bytes",
       ""},
      {"10^15 byte configuration", {{small_digest, 11}}, 1'000'000'000'000'000, default_max, "",
       "blob " + config_digest + " declares 1000000000000000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string manifest = manifest_json(c.layers);
    auto at = manifest.find(R"("size":2})");
    manifest.replace(at, 9, R"("size":)" + std::to_string(c.config_size) + "}");
    TestHttpServer server([&](const TestHttpRequest& r) {
      if (r.target == "/v2/app/manifests/latest") return json(manifest);
      if (r.target.ends_with(small_digest)) return TestHttpResponse::text(200, small);
      if (r.target.ends_with(other_digest)) return TestHttpResponse::text(200, other);
      if (r.target.ends_with(config_digest)) return TestHttpResponse::text(200, "{}");
      return TestHttpResponse::text(404, "");
    });
    auto cache = std::make_shared<MemoryBlobCache>();
    RegistryClientOptions options;
    options.max_blob_size = c.max_blob_size;
    RegistryClient client(cache, options);
    auto layers = finish_within(client.pull_image_layers(image(server), RegistryCredentials::anonymous()),
                                std::chrono::seconds(20));
    ASSERT_TRUE(layers.has_value());
    if (c.expected.empty()) {
      EXPECT_TRUE(layers->has_value()) << layers->error().flat();
    } else {
      ASSERT_FALSE(layers->has_value());
      EXPECT_NE(layers->error().flat().find(c.expected), std::string::npos) << layers->error().flat();
      EXPECT_TRUE(layers->error().has(Errc::RegistryOci));
    }
    auto config = finish_within(client.pull_image_config(image(server), RegistryCredentials::anonymous()),
                                std::chrono::seconds(20));
    ASSERT_TRUE(config.has_value());
    if (c.config_expected.empty()) {
      EXPECT_TRUE(config->has_value()) << config->error().flat();
    } else {
      ASSERT_FALSE(config->has_value());
      EXPECT_NE(config->error().flat().find(c.config_expected), std::string::npos) << config->error().flat();
    }
  }
}

TEST_F(BadRegistryTest, OneFailedDownloadEndsThePullWhileOthersStillRun) {
  // The first layer's download stalls forever; the second fails at once.
  // The pull must answer with the second's error instead of waiting for the
  // first, and the stalled one must not land in the cache afterwards.
  const std::string stalled = "stalled layer";
  const std::string stalled_digest = core::sha256_digest(stalled);
  const std::string missing_digest = core::sha256_digest("missing layer");
  TestHttpServer server([&](const TestHttpRequest& r) {
    if (r.target == "/v2/app/manifests/latest")
      return json(manifest_json({{stalled_digest, 13}, {missing_digest, 13}}));
    if (r.target.ends_with(stalled_digest)) {
      TestHttpResponse hang;
      hang.hang = true;
      return hang;
    }
    return TestHttpResponse::text(404, R"({"errors":[{"code":"BLOB_UNKNOWN","message":"blob unknown"}]})");
  });
  auto cache = std::make_shared<MemoryBlobCache>();
  RegistryClient client(cache);
  auto layers = finish_within(client.pull_image_layers(image(server), RegistryCredentials::anonymous()),
                              std::chrono::seconds(20));
  ASSERT_TRUE(layers.has_value());
  ASSERT_FALSE(layers->has_value());
  EXPECT_EQ(layers->error().message(), "Failed to pull layer 1 (" + missing_digest + ") of " + image(server));
  EXPECT_NE(layers->error().flat().find("404 Not Found: BLOB_UNKNOWN"), std::string::npos);
  EXPECT_FALSE(*run(cache->contains(stalled_digest)));
}

TEST_F(BadRegistryTest, OnlySilenceEndsABlobDownload) {
  // A steady link slower than any average rate a deadline could ask for
  // completes, however long it takes; a registry that falls silent after a
  // few bytes (fewer than a read batch, on a blob that declares far more)
  // is given up on within the read time-out, and the error names the blob
  // and the silence. The deadline settings are tiny so that an average-rate
  // bound, were it applied to blobs, would end the steady download.
  // 1 KiB every 250 ms: 4 s in all, four times the read time-out it runs
  // under, and far beyond what 100 ms plus 1 MiB/s would allow.
  const std::string steady(16 * 1024, 's');
  const std::string steady_digest = core::sha256_digest(steady);
  const std::string stalled(8 << 20, 'x');
  const std::string stalled_digest = core::sha256_digest(stalled);
  struct Case {
    const char* name;
    std::string digest;
    std::chrono::milliseconds read_timeout;
    bool completes;
  };
  const std::vector<Case> cases = {
      {"steady trickle far below any average rate", steady_digest, std::chrono::milliseconds(1000), true},
      {"a few bytes, then silence with the connection open", stalled_digest, std::chrono::milliseconds(2000),
       false},
  };
  TestHttpServer server([&](const TestHttpRequest& r) {
    if (r.target == "/v2/") return TestHttpResponse::text(200, "{}");  // the plain-HTTP check
    if (r.target == "/v2/app/manifests/steady") {
      return json(manifest_json({{steady_digest, static_cast<std::int64_t>(steady.size())}}));
    }
    if (r.target == "/v2/app/manifests/stalled") {
      return json(manifest_json({{stalled_digest, static_cast<std::int64_t>(stalled.size())}}));
    }
    if (r.target.ends_with(steady_digest)) {
      auto drip = TestHttpResponse::text(200, steady);
      drip.drip_interval = std::chrono::milliseconds(250);
      drip.drip_bytes = 1024;
      return drip;
    }
    TestHttpResponse stall;
    stall.raw = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(stalled.size()) + "\r\n\r\n" +
                stalled.substr(0, 1000);
    // The few bytes come after the head, on their own, as a read waits for
    // a batch.
    stall.drip_interval = std::chrono::milliseconds(100);
    stall.drip_bytes = 1000;
    stall.stall_after_body = true;
    return stall;
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegistryClientOptions options;
    options.read_timeout = c.read_timeout;
    options.blob_deadline_base = std::chrono::milliseconds(100);
    options.min_blob_rate = 1024 * 1024;
    auto cache = std::make_shared<MemoryBlobCache>();
    RegistryClient client(cache, options);
    const std::string repo = c.completes ? "app:steady" : "app:stalled";
    auto started = std::chrono::steady_clock::now();
    auto layers = finish_within(client.pull_image_layers(image(server, repo), RegistryCredentials::anonymous()),
                                std::chrono::seconds(60));
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(layers.has_value());
    if (c.completes) {
      ASSERT_TRUE(layers->has_value()) << layers->error().flat();
      ASSERT_EQ((*layers)->size(), 1u);
      EXPECT_EQ(std::string((*layers)->front().data.begin(), (*layers)->front().data.end()), steady);
      continue;
    }
    ASSERT_FALSE(layers->has_value());
    const std::string text = layers->error().flat();
    EXPECT_NE(text.find("Failed to fetch blob " + c.digest), std::string::npos) << text;
    EXPECT_NE(text.find("nothing received for 2s"), std::string::npos) << text;
    // Bytes below a read batch are progress, and the silence after them is
    // measured from when they came, not from when a batch gave up on them
    // (which would end it only after twice the time-out).
    EXPECT_LT(took, 2 * c.read_timeout) << text;
    EXPECT_FALSE(*run(cache->contains(c.digest)));
  }
}

TEST_F(BadRegistryTest, EmptyBlobIsRefusedAndNothingIsCached) {
  const std::string empty_digest = core::sha256_digest("");
  TestHttpServer server([&](const TestHttpRequest& r) {
    if (r.target == "/v2/app/manifests/latest") return json(manifest_json({{empty_digest, 0}}));
    return TestHttpResponse::text(200, "");
  });
  auto cache = std::make_shared<MemoryBlobCache>();
  RegistryClient client(cache);
  auto blob = run(client.pull_blob(image(server), empty_digest, RegistryCredentials::anonymous()));
  ASSERT_FALSE(blob.has_value());
  EXPECT_EQ(blob.error().message(),
            "cache error: cache corrupted: blob " + empty_digest + " was empty after pulling from registry");
  EXPECT_FALSE(*run(cache->contains(empty_digest)));
}

TEST_F(BadRegistryTest, MalformedManifestsAreRefused) {
  const std::string layer = core::sha256_digest("l");
  std::string deep = "1";
  for (int i = 0; i < 300; ++i) deep = "[" + deep + "]";
  std::string amd_less_index =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[)"
      R"({"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":")" +
      layer + R"(","size":10,"platform":{"os":"linux","architecture":"arm64"}},)"
      R"({"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":")" +
      layer + R"(","size":10}]})";
  const std::string inner_index =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[]})";
  const std::string nested_index =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[)"
      R"({"mediaType":"application/vnd.oci.image.index.v1+json","digest":")" +
      core::sha256_digest(inner_index) + R"(","size":)" + std::to_string(inner_index.size()) +
      R"(,"platform":{"os":"linux","architecture":"amd64"}}]})";
  const std::string real = manifest_json({{layer, 1}});

  struct Case {
    const char* name;
    std::string reference;  // what follows the repository
    std::function<TestHttpResponse(const TestHttpRequest&)> answer;
    std::string expected;
  };
  auto fixed = [](TestHttpResponse r) { return [r](const TestHttpRequest&) { return r; }; };
  std::vector<Case> cases = {
      {"duplicate member", ":latest",
       fixed(json(R"({"schemaVersion":2,"config":{"mediaType":"a","digest":")" + layer +
                  R"(","size":1},"layers":[],"layers":[]})")),
       "duplicate field `layers`"},
      {"nesting past the reader's budget", ":latest",
       fixed(json(R"({"schemaVersion":2,"x":)" + deep + "}")), "recursion limit exceeded"},
      {"unknown media type", ":latest",
       fixed(json(R"({"schemaVersion":2,"mediaType":"application/x-mystery"})")),
       "unsupported manifest media type 'application/x-mystery'"},
      {"schema 1", ":latest",
       fixed(json(R"({"schemaVersion":1,"name":"app"})", "application/vnd.docker.distribution.manifest.v1+prettyjws")),
       "unsupported manifest schema 1"},
      {"bad layer digest", ":latest", fixed(json(manifest_json({{"sha256:short", 1}}))),
       "invalid layer digest 'sha256:short'"},
      {"index without linux/amd64", ":latest", fixed(json(amd_less_index, "application/vnd.oci.image.index.v1+json")),
       "no entry found in image index manifest matching client's default platform"},
      {"index inside an index", ":latest",
       [&](const TestHttpRequest& r) {
         if (r.target.ends_with("/latest")) return json(nested_index, "application/vnd.oci.image.index.v1+json");
         return json(inner_index, "application/vnd.oci.image.index.v1+json");
       },
       "received Image Index manifest instead"},
      {"content that does not match the digest asked for", "@" + core::sha256_digest("other"),
       fixed(json(real)), "manifest digest mismatch"},
      {"digest header that disagrees with the content", ":latest",
       [&](const TestHttpRequest&) {
         auto r = json(real);
         r.headers.emplace_back("Docker-Content-Digest", core::sha256_digest("something else"));
         return r;
       },
       "registry reported"},
      {"oversized manifest", ":latest", fixed(json(std::string(5 << 20, ' ') + real)),
       "is larger than 4194304 bytes"},
      {"not JSON", ":latest", fixed(json("<html>hello</html>")), "Failed to parse manifest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server(c.answer);
    auto cache = std::make_shared<MemoryBlobCache>();
    RegistryClient client(cache);
    const std::string img = "127.0.0.1:" + std::to_string(server.port()) + "/app" + c.reference;
    auto pulled = run(client.pull_manifest(img, RegistryCredentials::anonymous()));
    ASSERT_FALSE(pulled.has_value());
    EXPECT_TRUE(pulled.error().has(Errc::RegistryOci));
    EXPECT_NE(pulled.error().flat().find(c.expected), std::string::npos) << pulled.error().flat();
    auto cached = run(cache->contains("manifest:" + img));
    EXPECT_FALSE(cached.has_value() && *cached);
  }
}

TEST_F(BadRegistryTest, InvalidReferencesSayWhatIsWrongWithThem) {
  RegistryClient client(std::make_shared<MemoryBlobCache>());
  struct Case {
    std::string text;
    std::string why;
  };
  const Case cases[] = {
      {"UPPER/case", "invalid repository name"}, {"app:bad tag", "invalid tag"},
      {"app@sha256:123", "invalid digest"},      {"", "empty reference"},
      {"a//b", "invalid repository name"},       {"host:/x", "invalid registry host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto pulled = run(client.pull_manifest(c.text, RegistryCredentials::anonymous()));
    ASSERT_FALSE(pulled.has_value());
    EXPECT_EQ(pulled.error().message(), "invalid reference '" + c.text + "': " + c.why);
    EXPECT_TRUE(pulled.error().has(Errc::RegistryInvalidReference));
    auto blob = run(client.pull_blob(c.text, core::sha256_digest("x"), RegistryCredentials::anonymous()));
    ASSERT_FALSE(blob.has_value());
    EXPECT_EQ(blob.error().message(), "invalid reference '" + c.text + "': " + c.why);
  }
}

TEST_F(BadRegistryTest, CredentialsStayWithTheirRegistry) {
  const std::string content = "layer kept in object storage";
  const std::string digest = core::sha256_digest(content);
  TestHttpServer storage([&](const TestHttpRequest&) { return TestHttpResponse::text(200, content); });
  const std::string expected_auth = "Basic " + core::base64_encode("korvan:s3cret-pass");
  TestHttpServer registry([&](const TestHttpRequest& r) {
    if (r.header("Authorization") != expected_auth) {
      auto deny = TestHttpResponse::text(401, R"({"errors":[{"code":"UNAUTHORIZED"}]})", "application/json");
      deny.headers.emplace_back("WWW-Authenticate", R"(Basic realm="test")");
      return deny;
    }
    if (r.target == "/v2/app/manifests/latest") return json(manifest_json({{digest, 28}}));
    return TestHttpResponse::redirect(307, storage.url() + "/bucket/blob?sig=1");
  });
  RegistryClient client(std::make_shared<MemoryBlobCache>());
  auto creds = RegistryCredentials::basic("korvan", core::Secret("s3cret-pass"));
  auto layers = run(client.pull_image_layers(image(registry), creds));
  ASSERT_TRUE(layers.has_value()) << layers.error().flat();
  EXPECT_EQ(std::string((*layers)[0].data.begin(), (*layers)[0].data.end()), content);
  auto at_storage = storage.requests();
  ASSERT_EQ(at_storage.size(), 1u);
  EXPECT_FALSE(at_storage[0].header("Authorization").has_value());

  auto wrong = run(RegistryClient(std::make_shared<MemoryBlobCache>())
                       .pull_manifest(image(registry), RegistryCredentials::basic("korvan", core::Secret("guess-pass"))));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().flat().find("guess-pass"), std::string::npos);
  EXPECT_NE(wrong.error().flat().find("authentication failed for registry"), std::string::npos);
}

TEST_F(BadRegistryTest, TokenChallengesAreAnsweredOnceAndRealmsGetCredentialsOnlyWhenSafe) {
  std::vector<std::optional<std::string>> realm_auth;
  std::mutex mu;
  auto token_answer = [&](const TestHttpRequest& r) {
    realm_auth.push_back(r.header("Authorization"));
    return TestHttpResponse::text(200, R"({"token":"tok-123","expires_in":300})", "application/json");
  };
  TestHttpServer token_service([&](const TestHttpRequest& r) {
    std::lock_guard lock(mu);
    return token_answer(r);
  });
  enum class Realm { RegistryItself, OtherPortSameHost, OtherHost };
  struct Case {
    const char* name;
    Realm realm;
    bool expect_credentials;
  };
  for (const auto& c : std::vector<Case>{
           {"realm at the registry's own scheme, host and port", Realm::RegistryItself, true},
           // Another port of the same host may be any local user's listener:
           // a plain-HTTP password sent there is a password given away.
           {"realm on another port of the registry's host", Realm::OtherPortSameHost, false},
           {"realm on another plain host", Realm::OtherHost, false}}) {
    SCOPED_TRACE(c.name);
    realm_auth.clear();
    int manifest_requests = 0;
    int registry_port = 0;  // set once the registry listens, before any request
    TestHttpServer registry([&](const TestHttpRequest& r) {
      std::lock_guard lock(mu);
      if (r.target.starts_with("/token")) return token_answer(r);
      if (r.target == "/v2/") return TestHttpResponse::text(200, "{}");  // the plain-HTTP check
      ++manifest_requests;
      std::string realm;
      switch (c.realm) {
        case Realm::RegistryItself: realm = "http://127.0.0.1:" + std::to_string(registry_port); break;
        case Realm::OtherPortSameHost: realm = "http://127.0.0.1:" + std::to_string(token_service.port()); break;
        case Realm::OtherHost: realm = "http://localhost:" + std::to_string(token_service.port()); break;
      }
      // Refuses every token: the client must give up after one exchange.
      auto deny = TestHttpResponse::text(401, R"({"errors":[{"code":"UNAUTHORIZED"}]})", "application/json");
      deny.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"" + realm +
                                                        "/token\",service=\"test\",scope=\"repository:app:pull\"");
      return deny;
    });
    {
      std::lock_guard lock(mu);
      registry_port = registry.port();
    }
    RegistryClient client(std::make_shared<MemoryBlobCache>());
    auto pulled = run(client.pull_manifest(image(registry), RegistryCredentials::basic("u", core::Secret("token-pass"))));
    ASSERT_FALSE(pulled.has_value());
    EXPECT_NE(pulled.error().flat().find("authentication failed for registry"), std::string::npos)
        << pulled.error().flat();
    EXPECT_EQ(pulled.error().flat().find("token-pass"), std::string::npos);
    std::lock_guard lock(mu);
    EXPECT_EQ(manifest_requests, 2) << "one challenge is answered once, then the client gives up";
    ASSERT_EQ(realm_auth.size(), 1u);
    EXPECT_EQ(realm_auth[0].has_value(), c.expect_credentials);
  }
}

TEST_F(BadRegistryTest, AtMostThreeDownloadsRunAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  int active = 0, peak = 0, arrivals = 0;
  std::vector<std::string> blobs = {"one", "two", "three", "four"};
  TestHttpServer server([&](const TestHttpRequest& r) {
    if (r.target == "/v2/") return TestHttpResponse::text(200, "{}");  // the plain-HTTP check, not a download
    std::unique_lock lock(mu);
    ++active;
    ++arrivals;
    peak = std::max(peak, active);
    cv.notify_all();
    // Hold each download until three are in flight (or all have arrived), so
    // a fourth concurrent one would show in the peak.
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return active >= 3 || arrivals >= 4; });
    --active;
    for (const auto& b : blobs)
      if (r.target.ends_with(core::sha256_digest(b))) return TestHttpResponse::text(200, b);
    return TestHttpResponse::text(404, "");
  });
  auto rt = core::AsyncRuntime::create(4);
  ASSERT_TRUE(rt.has_value());
  RegistryClient client(std::make_shared<MemoryBlobCache>());
  std::vector<std::future<bool>> results;
  for (const auto& b : blobs) {
    auto done = std::make_shared<std::promise<bool>>();
    results.push_back(done->get_future());
    core::spawn((*rt)->executor(), pull_into(client, image(server), core::sha256_digest(b), done), "pull");
  }
  for (auto& r : results) EXPECT_TRUE(r.get());
  std::lock_guard lock(mu);
  EXPECT_EQ(arrivals, 4);
  EXPECT_EQ(peak, 3);
}

TEST_F(BadRegistryTest, WasmArtifactsArePulledByTheirBinaryLayer) {
  const std::string first = std::string("\0asm\x01\0\0\0\x01", 9);
  const std::string second = std::string("\0asm\x0d\0\x01\0\x07", 9);
  auto wasm_manifest = [&](const std::string& artifact_type, const std::string& layer_type) {
    return R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","artifactType":")" +
           artifact_type +
           R"(","config":{"mediaType":"application/vnd.wasm.config.v0+json","digest":")" + core::sha256_digest("{}") +
           R"(","size":2},"layers":[{"mediaType":")" + layer_type + R"(","digest":")" + core::sha256_digest(first) +
           R"(","size":999,"annotations":{"org.opencontainers.image.title":"app.wasm"}},{"mediaType":")" +
           layer_type + R"(","digest":")" + core::sha256_digest(second) + R"(","size":9}]})";
  };
  TestHttpServer server([&](const TestHttpRequest& r) {
    if (r.target == "/v2/module/manifests/latest")
      return json(wasm_manifest("application/vnd.wasm.component.v1+wasm", "application/wasm"));
    if (r.target == "/v2/nolayer/manifests/latest")
      return json(wasm_manifest("application/vnd.wasm.module.v1+wasm", "application/octet-stream"));
    if (r.target == "/v2/image/manifests/latest") return json(manifest_json({{core::sha256_digest("l"), 1}}));
    if (r.target.ends_with(core::sha256_digest(first))) return TestHttpResponse::text(200, first);
    return TestHttpResponse::text(404, "");
  });
  RegistryClient client(std::make_shared<MemoryBlobCache>());
  auto wasm = run(client.pull_wasm(image(server, "module:latest"), RegistryCredentials::anonymous()));
  ASSERT_TRUE(wasm.has_value()) << wasm.error().flat();
  EXPECT_EQ(std::string(wasm->data.begin(), wasm->data.end()), first) << "the first binary layer";
  EXPECT_EQ(wasm->info.wasi_version, WasiVersion::Preview2) << "the artifact type decides, not the bytes";
  EXPECT_EQ(wasm->info.title, "app.wasm");
  EXPECT_EQ(wasm->info.layer_size, 999);

  auto not_wasm = run(client.pull_wasm(image(server, "image:latest"), RegistryCredentials::anonymous()));
  ASSERT_FALSE(not_wasm.has_value());
  EXPECT_EQ(not_wasm.error().message(),
            "image " + image(server, "image:latest") + " (not a WASM artifact) not found in registry unknown");
  auto no_layer = run(client.pull_wasm(image(server, "nolayer:latest"), RegistryCredentials::anonymous()));
  ASSERT_FALSE(no_layer.has_value());
  EXPECT_EQ(no_layer.error().message(),
            "image " + image(server, "nolayer:latest") + " (no WASM layer found) not found in registry unknown");
}

}  // namespace
}  // namespace korvan::registry
