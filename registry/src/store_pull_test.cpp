// Pulling into the local store against a scripted registry: the store order,
// what a failed or interrupted pull leaves behind, and what is not fetched
// twice.
#include "registry/src/store_pull.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <mutex>

#include "core/src/process.hpp"
#include "core/src/sha256.hpp"
#include "registry/src/cache.hpp"
#include "registry/src/local_registry.hpp"
#include "registry/src/oci_export.hpp"
#include "testing/src/http_server.hpp"
#include "testing/src/support.hpp"

namespace korvan::registry {
namespace {

namespace fs = std::filesystem;
using testing::TestHttpRequest;
using testing::TestHttpResponse;
using testing::TestHttpServer;

struct Blob {
  std::string bytes;
  std::string digest;  // as the manifest names it
};

Blob blob(std::string bytes) {
  std::string digest = core::sha256_digest(bytes);
  return {std::move(bytes), std::move(digest)};
}

std::string manifest_json(const std::vector<Blob>& layers, const Blob& config) {
  std::string out = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
                    R"("config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" +
                    config.digest + R"(","size":)" + std::to_string(config.bytes.size()) + R"(},"layers":[)";
  for (size_t i = 0; i < layers.size(); ++i) {
    out += (i ? "," : "") + std::string(R"({"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","digest":")") +
           layers[i].digest + R"(","size":)" + std::to_string(layers[i].bytes.size()) + "}";
  }
  return out + "]}";
}

// A registry serving one image, "app:latest". `serve` may change what a blob
// request gets (by digest); by default each blob is answered with its bytes.
class ScriptedRegistry {
 public:
  ScriptedRegistry(std::vector<Blob> layers, Blob config,
                   std::function<std::optional<TestHttpResponse>(const std::string& digest)> serve = {})
      : layers_(std::move(layers)),
        config_(std::move(config)),
        manifest_(manifest_json(layers_, config_)),
        serve_(std::move(serve)),
        server_([this](const TestHttpRequest& r) { return answer(r); }) {}

  std::string image() const { return "127.0.0.1:" + std::to_string(server_.port()) + "/app:latest"; }
  const std::string& manifest() const { return manifest_; }
  int tls_attempts() const { return server_.tls_attempts(); }
  int version_checks() const {
    int n = 0;
    for (const auto& r : server_.requests()) n += r.target == "/v2/";
    return n;
  }
  // How many requests each blob digest got.
  std::map<std::string, int> blob_requests() const {
    std::map<std::string, int> out;
    for (const auto& r : server_.requests()) {
      auto at = r.target.find("/blobs/");
      if (at != std::string::npos) ++out[r.target.substr(at + 7)];
    }
    return out;
  }

 private:
  TestHttpResponse answer(const TestHttpRequest& r) {
    if (r.target == "/v2/app/manifests/latest")
      return TestHttpResponse::text(200, manifest_, "application/vnd.oci.image.manifest.v1+json");
    auto at = r.target.find("/blobs/");
    if (at != std::string::npos) {
      std::string digest = r.target.substr(at + 7);
      if (serve_) {
        if (auto custom = serve_(digest)) return *custom;
      }
      for (const auto* b : all()) {
        if (b->digest == digest) return TestHttpResponse::text(200, b->bytes, "application/octet-stream");
      }
    }
    return TestHttpResponse::text(404, R"({"errors":[{"code":"BLOB_UNKNOWN","message":"blob unknown"}]})");
  }
  std::vector<const Blob*> all() const {
    std::vector<const Blob*> out;
    for (const auto& l : layers_) out.push_back(&l);
    out.push_back(&config_);
    return out;
  }

  std::vector<Blob> layers_;
  Blob config_;
  std::string manifest_;
  std::function<std::optional<TestHttpResponse>(const std::string&)> serve_;
  TestHttpServer server_;
};

core::Result<StorePullResult> pull(const ScriptedRegistry& registry, const fs::path& root,
                             StorePullProgress progress = {}) {
  RegistryClient client(std::make_shared<MemoryBlobCache>());
  return core::block_on(
      pull_into_store(client, root, registry.image(), RegistryCredentials::anonymous(), std::move(progress)));
}

// Every name under `root`, relative, sorted: the whole effect of a pull.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Arrivals in the store, in the order they happened, seen through inotify:
// blobs linked or renamed in, manifest renames (their temporary files left
// out).
class RenameWatch {
 public:
  RenameWatch(const fs::path& blobs, const fs::path& manifests) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd_.get(), blobs.c_str(), IN_MOVED_TO | IN_CREATE);
    ::inotify_add_watch(fd_.get(), manifests.c_str(), IN_MOVED_TO | IN_CREATE);
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    alignas(inotify_event) char buf[64 * 1024];
    ssize_t n;
    while ((n = ::read(fd_.get(), buf, sizeof buf)) > 0) {
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->len > 0 && std::string_view(ev->name).find(".tmp.") == std::string_view::npos) {
          out.emplace_back(ev->name);
        }
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return out;
  }

 private:
  core::UniqueFd fd_;
};

TEST(StorePull, StoresLayersInManifestOrderThenConfigThenManifest) {
  // The first layer is the slowest to arrive: the store order and the
  // progress stay in manifest order all the same.
  const std::vector<Blob> layers = {blob("first layer"), blob("second layer, a little longer"), blob("third")};
  const Blob config = blob(R"({"architecture":"amd64"})");
  ScriptedRegistry registry(layers, config, [&](const std::string& digest) -> std::optional<TestHttpResponse> {
    if (digest != layers[0].digest) return std::nullopt;
    TestHttpResponse slow = TestHttpResponse::text(200, layers[0].bytes, "application/octet-stream");
    slow.drip_interval = std::chrono::milliseconds(5);
    return slow;
  });
  testing::TempDir dir;
  const fs::path root = dir / "store";
  const std::string safe = "127.0.0.1_" + registry.image().substr(10, registry.image().find('/') - 10) + "_app";
  fs::create_directories(root / "blobs" / "sha256");
  fs::create_directories(root / "manifests" / safe / "sha256");
  RenameWatch watch(root / "blobs" / "sha256", root / "manifests" / safe / "sha256");

  std::vector<std::string> events;
  StorePullProgress progress;
  progress.manifest_fetched = [&](const PulledManifest& m) { events.push_back("manifest " + m.digest); };
  progress.layers_downloaded = [&](std::size_t n) { events.push_back("downloaded " + std::to_string(n)); };
  progress.layer_stored = [&](std::size_t i, const std::string& digest, std::uint64_t size) {
    events.push_back("layer " + std::to_string(i) + " " + digest + " " + std::to_string(size));
  };
  auto result = pull(registry, root, progress);
  ASSERT_TRUE(result.has_value()) << result.error().flat();

  const std::string manifest_digest = core::sha256_digest(registry.manifest());
  EXPECT_EQ(events, (std::vector<std::string>{
                        "manifest " + manifest_digest,
                        "downloaded 3",
                        "layer 0 " + layers[0].digest + " 11",
                        "layer 1 " + layers[1].digest + " 29",
                        "layer 2 " + layers[2].digest + " 5",
                    }));
  EXPECT_EQ(watch.names(), (std::vector<std::string>{layers[0].digest.substr(7), layers[1].digest.substr(7),
                                                     layers[2].digest.substr(7), config.digest.substr(7),
                                                     manifest_digest.substr(7)}))
      << "layers in manifest order, the configuration, the manifest last";
  EXPECT_EQ(result->manifest_digest, manifest_digest);
  EXPECT_EQ(result->blobs_downloaded, 4u);
  for (const auto* b : {&layers[0], &layers[1], &layers[2], &config}) {
    EXPECT_EQ(testing::read_file(root / "blobs" / "sha256" / b->digest.substr(7)), b->bytes);
  }
  EXPECT_EQ(testing::read_file(root / "manifests" / safe / "tags" / "latest"), manifest_digest);
  for (const auto& name : tree(root / "blobs")) EXPECT_FALSE(name.starts_with(".incoming-")) << name;
  EXPECT_EQ(registry.tls_attempts(), 0) << "a loopback registry is asked in plain HTTP first";
  EXPECT_EQ(registry.version_checks(), 1) << "and that is learnt once, not per request";
}

TEST(StorePull, FailedDownloadsLeaveTheStoreAsItWas) {
  const Blob good = blob("a good layer");
  const Blob config = blob("{}");
  struct Case {
    const char* name;
    std::function<std::optional<TestHttpResponse>(const Blob& victim)> serve;
    std::string cause;  // part of the failure's text
    std::string victim_bytes = "the layer that goes wrong";
  };
  const std::vector<Case> cases = {
      {"content that is not what the digest names",
       [](const Blob&) { return TestHttpResponse::text(200, "other bytes!", "application/octet-stream"); },
       "digest mismatch for blob"},
      {"more bytes than declared",
       [](const Blob& v) { return TestHttpResponse::text(200, v.bytes + "tail", "application/octet-stream"); },
       "is larger than its declared size"},
      {"a body cut short",
       [](const Blob& v) {
         TestHttpResponse r;
         r.raw = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(v.bytes.size()) + "\r\n\r\n" +
                 v.bytes.substr(0, 3);
         return r;
       },
       "Failed to fetch blob"},
      {"nothing where the digest names something",
       [](const Blob&) { return TestHttpResponse::text(200, "", "application/octet-stream"); },
       "digest mismatch for blob"},
      {"a layer that is empty by its own digest",
       [](const Blob&) { return TestHttpResponse::text(200, "", "application/octet-stream"); },
       "was empty after pulling from registry", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Blob victim = blob(c.victim_bytes);
    ScriptedRegistry registry({good, victim}, config, [&](const std::string& digest) -> std::optional<TestHttpResponse> {
      if (digest == victim.digest) return c.serve(victim);
      return std::nullopt;
    });
    testing::TempDir dir;
    auto result = pull(registry, dir / "store");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "Failed to pull image layers");
    EXPECT_NE(result.error().flat().find(c.cause), std::string::npos) << result.error().flat();
    EXPECT_NE(result.error().flat().find("Failed to pull layer 1 (" + victim.digest + ")"), std::string::npos)
        << result.error().flat();
    // No blob (not even the good one), no staging file, no image.
    EXPECT_EQ(tree(dir / "store"), (std::vector<std::string>{"blobs", "blobs/sha256", "manifests"}));
  }
}

TEST(StorePull, ConfigurationFailureNamesItsStep) {
  const Blob layer = blob("layer");
  const Blob config = blob("{}");
  ScriptedRegistry registry({layer}, config, [&](const std::string& digest) -> std::optional<TestHttpResponse> {
    if (digest == config.digest) return TestHttpResponse::text(404, "{}");
    return std::nullopt;
  });
  testing::TempDir dir;
  auto result = pull(registry, dir / "store");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Failed to pull config blob");
  EXPECT_EQ(tree(dir / "store"), (std::vector<std::string>{"blobs", "blobs/sha256", "manifests"}));
}

TEST(StorePull, HostileDigestsNameNoFile) {
  // A manifest is outside input; its digests must never become paths.
  const Blob config = blob("{}");
  for (const std::string& digest : std::vector<std::string>{
           "sha256:../../../../escape", "sha512:" + std::string(128, 'a'), "sha256:" + std::string(64, 'A')}) {
    SCOPED_TRACE(digest);
    Blob hostile{"payload", digest};
    ScriptedRegistry registry({hostile}, config);
    testing::TempDir dir;
    auto result = pull(registry, dir / "store");
    ASSERT_FALSE(result.has_value());
    EXPECT_LE(tree(dir / "store").size(), 3u) << "nothing but the empty store";
    EXPECT_FALSE(fs::exists(dir / "escape"));
    EXPECT_TRUE(registry.blob_requests().empty()) << "refused before any download";
  }
}

TEST(StorePull, StoredBlobsAreNotFetchedAgainButDamagedOnesAre) {
  const std::vector<Blob> layers = {blob("one"), blob("two")};
  const Blob config = blob("{}");
  ScriptedRegistry registry(layers, config);
  testing::TempDir dir;
  const fs::path root = dir / "store";
  ASSERT_TRUE(pull(registry, root).has_value());
  ASSERT_EQ(registry.blob_requests().size(), 3u);

  auto again = pull(registry, root);
  ASSERT_TRUE(again.has_value()) << again.error().flat();
  EXPECT_EQ(again->blobs_downloaded, 0u);
  for (const auto& [digest, count] : registry.blob_requests()) EXPECT_EQ(count, 1) << digest;

  // A stored file whose bytes no longer match its name counts as absent.
  testing::write_file(root / "blobs" / "sha256" / layers[1].digest.substr(7), "bit rot");
  auto repaired = pull(registry, root);
  ASSERT_TRUE(repaired.has_value()) << repaired.error().flat();
  EXPECT_EQ(repaired->blobs_downloaded, 1u);
  EXPECT_EQ(registry.blob_requests()[layers[1].digest], 2);
  EXPECT_EQ(testing::read_file(root / "blobs" / "sha256" / layers[1].digest.substr(7)), "two");
}

TEST(StorePull, AbandonedStagingIsSweptAndLiveStagingKept) {
  // A pull killed mid-download leaves its staging directory behind, unlocked;
  // one still running holds its lock. The next pull removes only the first.
  const Blob layer = blob("layer");
  const Blob config = blob("{}");
  ScriptedRegistry registry({layer}, config);
  testing::TempDir dir;
  const fs::path blobs = dir / "store" / "blobs";
  fs::create_directories(blobs / "sha256");
  fs::create_directories(blobs / ".incoming-dead01");
  testing::write_file(blobs / ".incoming-dead01" / layer.digest.substr(7), "half a lay");
  fs::create_directories(blobs / ".incoming-live01");
  core::UniqueFd live(::open((blobs / ".incoming-live01").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(live.get(), LOCK_EX | LOCK_NB), 0);

  ASSERT_TRUE(pull(registry, dir / "store").has_value());
  EXPECT_FALSE(fs::exists(blobs / ".incoming-dead01"));
  EXPECT_TRUE(fs::exists(blobs / ".incoming-live01"));
  EXPECT_EQ(testing::read_file(blobs / "sha256" / layer.digest.substr(7)), "layer")
      << "the half-written file never reached the store";
}


// Sets the pull hook for one test and clears it whatever happens.
class HookGuard {
 public:
  explicit HookGuard(StorePullHook hook) { set_store_pull_hook_for_test(std::move(hook)); }
  ~HookGuard() { set_store_pull_hook_for_test({}); }
  HookGuard(const HookGuard&) = delete;
  HookGuard& operator=(const HookGuard&) = delete;
};

std::unique_ptr<LocalRegistry> open_store(const fs::path& root) {
  auto store = core::block_on(LocalRegistry::load_index(root));
  EXPECT_TRUE(store.has_value()) << store.error().flat();
  return std::move(*store);
}

// What a user can do with the image `image` of the store at `root`: read its
// manifest and every blob it names, and export it whole.
void expect_whole(const fs::path& root, const std::string& image, const std::vector<const Blob*>& blobs,
                  const fs::path& scratch) {
  auto store = open_store(root);
  auto [name, tag] = split_store_reference(image);
  auto manifest = core::block_on(store->get_manifest(name, tag));
  ASSERT_TRUE(manifest.has_value()) << manifest.error().flat();
  for (const Blob* b : blobs) {
    auto got = core::block_on(store->get_blob(b->digest));
    ASSERT_TRUE(got.has_value()) << b->digest << ": " << got.error().flat();
    EXPECT_EQ(std::string(got->begin(), got->end()), b->bytes);
  }
  auto exported = core::block_on(export_to_oci_layout(*store, image, scratch / "exported.tar"));
  EXPECT_TRUE(exported.has_value()) << exported.error().flat();
}

std::set<std::string> stored_blobs(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(root / "blobs" / "sha256")) out.insert("sha256:" + e.path().filename().string());
  return out;
}

TEST(StorePull, FailedPullKeepsTheBlobsOfAnImageStoredBesideIt) {
  // Two images share a layer. The first pull puts the shared layer in the
  // store; before its manifest is stored, a second command stores the other
  // image, finding the layer there already; then the first pull fails. The
  // second image must stay whole: the failed pull takes out only what it put
  // in and nothing recorded names.
  const Blob shared = blob("the layer both images use");
  const Blob only_first = blob("a layer of the first image only");
  const Blob only_second = blob("a layer of the second image only");
  const Blob first_config = blob(R"({"architecture":"amd64","os":"linux"})");
  const Blob second_config = blob(R"({"architecture":"amd64","os":"linux","config":{}})");
  ScriptedRegistry first({shared, only_first}, first_config);
  ScriptedRegistry second({shared, only_second}, second_config);

  struct Case {
    const char* name;
    // Stores the second image into the store at `root` beside the first pull.
    std::function<core::Task<core::Status>(fs::path root, fs::path scratch)> store_second;
  };
  const std::vector<Case> cases = {
      {"a pull", [&](fs::path root, fs::path) -> core::Task<core::Status> {
         RegistryClient client(std::make_shared<MemoryBlobCache>());
         auto pulled = co_await pull_into_store(client, root, second.image(), RegistryCredentials::anonymous());
         if (!pulled) co_return std::move(pulled).error();
         co_return core::ok();
       }},
      {"an import", [&](fs::path root, fs::path scratch) -> core::Task<core::Status> {
         // The archive comes from a store of its own, made before.
         auto store = co_await LocalRegistry::load_index(root);
         if (!store) co_return std::move(store).error();
         auto imported = co_await import_from_oci_layout(**store, scratch / "second.tar", second.image());
         if (!imported) co_return std::move(imported).error();
         co_return core::ok();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path root = dir / "store";
    {
      ASSERT_TRUE(pull(second, dir / "source").has_value());
      auto source = open_store(dir / "source");
      auto exported = core::block_on(export_to_oci_layout(*source, second.image(), dir / "second.tar"));
      ASSERT_TRUE(exported.has_value()) << exported.error().flat();
    }
    core::Status second_stored = core::ok();
    bool second_ran = false;
    HookGuard hook([&](std::string image, std::string step) -> core::Task<core::Status> {
      if (image != first.image() || step != "manifest") co_return core::ok();
      second_stored = co_await c.store_second(root, dir.path());
      second_ran = true;
      co_return core::Error::make("injected failure of the manifest write");
    });
    auto failed = pull(first, root);
    ASSERT_TRUE(second_ran);
    ASSERT_TRUE(second_stored.has_value()) << second_stored.error().flat();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "Failed to store manifest");
    EXPECT_NE(failed.error().flat().find("injected failure"), std::string::npos) << failed.error().flat();

    expect_whole(root, second.image(), {&shared, &only_second, &second_config}, dir.path());
    EXPECT_EQ(stored_blobs(root), (std::set<std::string>{shared.digest, only_second.digest, second_config.digest}))
        << "what only the failed pull needed is gone, what the stored image needs is not";
    auto [name, tag] = split_store_reference(first.image());
    auto found = core::block_on(open_store(root)->find_manifest(name, tag));
    ASSERT_TRUE(found.has_value());
    EXPECT_FALSE(found->has_value()) << "the failed image is not recorded";
  }
}

TEST(StorePull, BlobTakenOutBeforeTheManifestIsRecorded) {
  // A failed pull beside this one removes a blob it put in the store just
  // before this pull records its manifest. With a staged copy of its own
  // this pull puts the blob back; without one (the blob was in the store
  // when it started, so it never fetched it) it fails instead of recording
  // an image that lacks a blob.
  const Blob shared = blob("a shared layer");
  const Blob own = blob("a layer of its own");
  const Blob config = blob("{}");
  ScriptedRegistry registry({shared, own}, config);
  const std::string shared_file = shared.digest.substr(7);
  struct Case {
    const char* name;
    bool stored_before_start;  // else stored by another command while it downloads
    bool succeeds;
  };
  const std::vector<Case> cases = {
      {"stored beside it while it downloads: put back from its staged copy", false, true},
      {"stored before it started: nothing to put back", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path root = dir / "store";
    auto put_shared = [&] {
      auto store = open_store(root);
      ASSERT_TRUE(core::block_on(store->put_blob(as_bytes(shared.bytes))).has_value());
    };
    if (c.stored_before_start) put_shared();
    HookGuard hook([&](std::string image, std::string step) -> core::Task<core::Status> {
      if (step == "adopt" && !c.stored_before_start) put_shared();
      if (step == "manifest") fs::remove(root / "blobs" / "sha256" / shared_file);
      co_return core::ok();
    });
    auto result = pull(registry, root);
    auto [name, tag] = split_store_reference(registry.image());
    if (c.succeeds) {
      ASSERT_TRUE(result.has_value()) << result.error().flat();
      expect_whole(root, registry.image(), {&shared, &own, &config}, dir.path());
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "Failed to store manifest");
    EXPECT_NE(result.error().flat().find(shared.digest), std::string::npos) << result.error().flat();
    auto found = core::block_on(open_store(root)->find_manifest(name, tag));
    ASSERT_TRUE(found.has_value());
    EXPECT_FALSE(found->has_value()) << "an image without its blobs is never recorded";
    EXPECT_EQ(stored_blobs(root), std::set<std::string>{}) << "and what it put in is taken out again";
  }
}

}  // namespace
}  // namespace korvan::registry
