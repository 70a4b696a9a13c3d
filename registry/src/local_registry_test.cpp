#include "registry/src/local_registry.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "registry/src/errors.hpp"
#include "testing/src/support.hpp"

namespace korvan::registry {
namespace {

namespace fs = std::filesystem;

class LocalRegistryTest : public ::testing::Test {
 protected:
  std::unique_ptr<LocalRegistry> open() {
    auto r = core::block_on(LocalRegistry::load_index(dir_.path() / "store"));
    EXPECT_TRUE(r.has_value()) << r.error().flat();
    return r ? std::move(*r) : nullptr;
  }
  template <class T>
  T run(core::Task<T> t) {
    return core::block_on(std::move(t));
  }
  testing::TempDir dir_;
};

TEST_F(LocalRegistryTest, OpeningCreatesTheTreeButNoIndexFile) {
  auto reg = open();
  ASSERT_TRUE(reg);
  EXPECT_TRUE(fs::is_directory(dir_ / "store" / "blobs" / "sha256"));
  EXPECT_TRUE(fs::is_directory(dir_ / "store" / "manifests"));
  EXPECT_FALSE(fs::exists(dir_ / "store" / "index.json"));
  EXPECT_EQ(reg->index(), RegistryIndex{});
}

TEST_F(LocalRegistryTest, BlobsAreStoredOnceAndChecked) {
  auto reg = open();
  auto d1 = run(reg->put_blob(as_bytes("layer")));
  auto d2 = run(reg->put_blob(as_bytes("layer")));
  ASSERT_TRUE(d1.has_value() && d2.has_value());
  EXPECT_EQ(*d1, compute_sha256_digest("layer"));
  EXPECT_EQ(*d1, *d2);
  auto empty = run(reg->put_blob(as_bytes("")));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(fs::file_size(reg->blob_path(*empty)), 0u);
  EXPECT_EQ(reg->blob_path(*d1), reg->blob_path(d1->substr(7))) << "prefix or not, one path";

  auto got = run(reg->get_blob(*d1));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::string(got->begin(), got->end()), "layer");

  testing::write_file(reg->blob_path(*d1), "altered");
  auto damaged = run(reg->get_blob(*d1));
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().message(), "cache error: cache corrupted: blob integrity check failed: expected " + *d1 +
                                           ", got " + compute_sha256_digest("altered"));

  struct Case {
    std::string digest;
    std::string message;
  };
  std::string upper = *empty;
  for (size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  for (const auto& c : std::vector<Case>{
           {"sha256:abc", "cache error: invalid digest format: sha256 digest must be 64 hex characters"},
           {"manifest:app", "blob not found: manifest:app"},
           {upper, "blob not found: " + upper},
           {compute_sha256_digest("never stored"), "blob not found: " + compute_sha256_digest("never stored")},
       }) {
    auto r = run(reg->get_blob(c.digest));
    ASSERT_FALSE(r.has_value()) << c.digest;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// A stored file that no longer holds its digest's bytes is not taken for the
// content: the next put of that content (a pull or an import) writes it again.
TEST_F(LocalRegistryTest, DamagedContentIsReplacedByTheNextPut) {
  auto reg = open();
  auto blob = run(reg->put_blob(as_bytes("layer")));
  ASSERT_TRUE(blob.has_value());
  testing::write_file(reg->blob_path(*blob), "altered");
  ASSERT_TRUE(run(reg->put_blob(as_bytes("layer"))).has_value());
  EXPECT_EQ(testing::read_file(reg->blob_path(*blob)), "layer");
  auto got = run(reg->get_blob(*blob));
  ASSERT_TRUE(got.has_value()) << got.error().flat();

  const std::string manifest = R"({"schemaVersion":2})";
  auto digest = run(reg->put_manifest("app", "v1", as_bytes(manifest)));
  ASSERT_TRUE(digest.has_value());
  const fs::path path = reg->manifest_path("app", *digest);
  testing::write_file(path, "{}");
  ASSERT_TRUE(run(reg->put_manifest("app", "v1", as_bytes(manifest))).has_value());
  EXPECT_EQ(testing::read_file(path), manifest);

  // A staged download adopted under a digest whose stored file is damaged
  // takes its place.
  testing::write_file(reg->blob_path(*blob), "altered again");
  auto staging = reg->open_blob_staging();
  ASSERT_TRUE(staging.has_value());
  testing::write_file(staging->dir() / "blob", "layer");
  ASSERT_TRUE(reg->adopt_blob(staging->dir() / "blob", *blob).has_value());
  EXPECT_EQ(testing::read_file(reg->blob_path(*blob)), "layer");
}

TEST_F(LocalRegistryTest, ManifestsTagsAndIndex) {
  auto reg = open();
  auto v1 = run(reg->put_manifest("library/nginx", "1.2-alpine", as_bytes("{\"v\":1}")));
  ASSERT_TRUE(v1.has_value()) << v1.error().flat();
  EXPECT_TRUE(fs::exists(dir_ / "store" / "manifests" / "library_nginx" / "tags" / "1.2-alpine"));
  EXPECT_EQ(testing::read_file(reg->tag_path("library/nginx", "1.2-alpine")), *v1);

  auto v2 = run(reg->put_manifest("library/nginx", "1.2-alpine", as_bytes("{\"v\":2}")));
  ASSERT_TRUE(v2.has_value());
  EXPECT_EQ(testing::read_file(reg->tag_path("library/nginx", "1.2-alpine")), *v2) << "a re-stored tag moves";
  auto by_digest = run(reg->put_manifest("library/nginx", "sha256:", as_bytes("{\"v\":3}")));
  ASSERT_TRUE(by_digest.has_value());
  EXPECT_FALSE(fs::exists(reg->tag_path("library/nginx", "sha256:")));
  ASSERT_TRUE(run(reg->put_manifest("library/nginx", "sha25", as_bytes("{}"))).has_value());
  EXPECT_TRUE(fs::exists(reg->manifest_dir("library/nginx") / "tags" / "sha25"));

  auto index = reg->index();
  ASSERT_EQ(index.images.count("library/nginx"), 1u);
  EXPECT_EQ(index.images["library/nginx"].tags, (std::vector<std::string>{"1.2-alpine", "sha25"}));

  // A tag file edited by hand to end with a newline still resolves.
  testing::write_file(reg->tag_path("library/nginx", "1.2-alpine"), *v2 + "\n");
  auto got = run(reg->get_manifest("library/nginx", "1.2-alpine"));
  ASSERT_TRUE(got.has_value()) << got.error().flat();
  EXPECT_EQ(std::string(got->begin(), got->end()), "{\"v\":2}");
  auto direct = run(reg->get_manifest("library/nginx", *v1));
  ASSERT_TRUE(direct.has_value());

  auto missing = run(reg->get_manifest("app", "latest"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "manifest not found: app:latest");

  // The index survives a reopen, and the file has the documented layout.
  auto reopened = open();
  EXPECT_EQ(reopened->index(), reg->index());
  std::string text = testing::read_file(dir_ / "store" / "index.json");
  EXPECT_EQ(text.rfind("{\n  \"schema_version\": 1,\n  \"images\": {\n    \"library/nginx\": {\n      \"name\": "
                       "\"library/nginx\",\n      \"tags\": [\n        \"1.2-alpine\",\n",
                       0),
            0u)
      << text;
  EXPECT_NE(text.back(), '\n');
}

// Names that share a directory ("team/app" and "team_app") share their tag
// files; each name still finds only what was stored under it.
TEST_F(LocalRegistryTest, NamesSharingADirectoryKeepTheirOwnImages) {
  auto reg = open();
  auto slash = run(reg->put_manifest("team/app", "v1", as_bytes("{\"v\":\"slash\"}")));
  auto underscore = run(reg->put_manifest("team_app", "v1", as_bytes("{\"v\":\"underscore\"}")));
  ASSERT_TRUE(slash.has_value() && underscore.has_value());
  ASSERT_EQ(reg->manifest_dir("team/app"), reg->manifest_dir("team_app"));
  auto reopened = open();
  for (auto* r : {reg.get(), reopened.get()}) {
    auto a = run(r->get_manifest("team/app", "v1"));
    ASSERT_TRUE(a.has_value()) << a.error().flat();
    EXPECT_EQ(std::string(a->begin(), a->end()), "{\"v\":\"slash\"}");
    auto b = run(r->get_manifest("team_app", "v1"));
    ASSERT_TRUE(b.has_value()) << b.error().flat();
    EXPECT_EQ(std::string(b->begin(), b->end()), "{\"v\":\"underscore\"}");
    // A digest is found only under the name that stored it.
    EXPECT_TRUE(run(r->get_manifest("team/app", *slash)).has_value());
    auto other = run(r->get_manifest("team/app", *underscore));
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().message(), "manifest not found: team/app:" + *underscore);
    EXPECT_FALSE(run(r->get_manifest("team:app", "v1")).has_value()) << "a name never stored";
  }
  EXPECT_NE(testing::read_file(dir_ / "store" / "index.json").find("\"references\": {\n        \"v1\": \"" + *slash),
            std::string::npos);
}

// A store written before the index kept references: its tags are found
// through the tag files, unless another name of the directory has the tag.
TEST_F(LocalRegistryTest, StoresWrittenBeforeKeepWorking) {
  auto reg = open();
  auto app = run(reg->put_manifest("reg:5000/app", "v1", as_bytes("{\"v\":1}")));
  auto shared = run(reg->put_manifest("team_app", "v1", as_bytes("{\"v\":2}")));
  ASSERT_TRUE(app.has_value() && shared.has_value());
  // Both written as before: tag files, and an index without references
  // ("team/app" stored its v1 last, into the tag file it shares).
  testing::write_file(reg->tag_path("team/app", "v1"), *shared);
  testing::write_file(dir_ / "store" / "index.json",
                      R"({"schema_version":1,"images":{)"
                      R"("reg:5000/app":{"name":"reg:5000/app","tags":["v1"],"updated_at":1},)"
                      R"("team/app":{"name":"team/app","tags":["v1"],"updated_at":1},)"
                      R"("team_app":{"name":"team_app","tags":["v1","v2"],"updated_at":1}}})");
  auto old = open();
  auto found = run(old->get_manifest("reg:5000/app", "v1"));
  ASSERT_TRUE(found.has_value()) << found.error().flat();
  EXPECT_EQ(std::string(found->begin(), found->end()), "{\"v\":1}");
  EXPECT_TRUE(run(old->get_manifest("reg:5000/app", *app)).has_value());
  // Which of the two wrote the shared tag file cannot be told: neither is found.
  EXPECT_FALSE(run(old->get_manifest("team/app", "v1")).has_value());
  EXPECT_FALSE(run(old->get_manifest("team_app", "v1")).has_value());
  // Stored again, each is found again.
  ASSERT_TRUE(run(old->put_manifest("team_app", "v1", as_bytes("{\"v\":2}"))).has_value());
  auto again = run(old->get_manifest("team_app", "v1"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(std::string(again->begin(), again->end()), "{\"v\":2}");
  EXPECT_FALSE(run(old->get_manifest("team/app", "v1")).has_value());
}

TEST_F(LocalRegistryTest, NamesNeverLeaveTheRoot) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{
           {"127.0.0.1:5000/app", "127.0.0.1_5000_app"},
           {"my-org/web app", "my-org_web_app"},
           {"caf\xc3\xa9", "caf_"},
           {"..", "__"},
           {".", "_"},
           {"", "_"},
           {"../../etc", ".._.._etc"},
           {"a.b_c-d", "a.b_c-d"},
       }) {
    EXPECT_EQ(sanitize_component(c.in), c.out) << c.in;
  }
  auto reg = open();
  ASSERT_TRUE(run(reg->put_manifest("..", "..", as_bytes("{}"))).has_value());
  EXPECT_TRUE(fs::exists(dir_ / "store" / "manifests" / "__" / "tags" / "__"));
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().string().rfind((dir_ / "store").string(), 0), 0u) << entry.path();
  }
}

TEST_F(LocalRegistryTest, IndexFileIsReadStrictly) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {"extra unknown key", R"({"schema_version":1,"images":{},"extra":true})", true},
           {"array forms", R"([7,{"a":["a",["t"],5]}])", true},
           {"entry without updated_at", R"({"schema_version":1,"images":{"a":{"name":"a","tags":[]}}})", false},
           {"duplicate key", R"({"schema_version":1,"schema_version":1,"images":{}})", false},
           {"trailing data", R"({"schema_version":1,"images":{}} x)", false},
           {"negative time", R"({"schema_version":1,"images":{"a":{"name":"a","tags":[],"updated_at":-1}}})", false},
       }) {
    SCOPED_TRACE(c.name);
    testing::write_file(dir_ / "store" / "index.json", c.text);
    auto r = core::block_on(LocalRegistry::load_index(dir_ / "store"));
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().flat());
    if (!c.ok) {
      // The report names the file and what to do, over the parser's words.
      const std::string path = (dir_ / "store" / "index.json").string();
      EXPECT_EQ(r.error().message(), "The image index " + path + " is damaged: move it aside (for example to " +
                                         path + ".damaged) and pull or import the images again");
      EXPECT_TRUE(r.error().has(Errc::LocalJson));
      ASSERT_FALSE(r.error().causes().empty());
      EXPECT_EQ(r.error().causes().front().rfind("JSON error: ", 0), 0u) << r.error().flat();
    }
  }
}

// Each change of the index starts from the file as it is now: two handles
// opened on one store (two processes, say) keep each other's images, and a
// change that meets a damaged index fails and leaves the file as it was.
TEST_F(LocalRegistryTest, ChangesStartFromTheIndexOnDisk) {
  auto first = open();
  auto second = open();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(run(first->put_manifest("one", "v1", as_bytes("{\"n\":1}"))).has_value());
  ASSERT_TRUE(run(second->put_manifest("two", "v1", as_bytes("{\"n\":2}"))).has_value());
  ASSERT_TRUE(run(first->put_manifest("one", "v2", as_bytes("{\"n\":3}"))).has_value());
  auto reopened = open();
  ASSERT_TRUE(reopened);
  const auto index = reopened->index();
  ASSERT_EQ(index.images.size(), 2u) << serialize_registry_index(index);
  EXPECT_EQ(index.images.at("one").tags, (std::vector<std::string>{"v1", "v2"}));
  EXPECT_EQ(index.images.at("two").tags, (std::vector<std::string>{"v1"}));
  EXPECT_TRUE(run(first->find_manifest("two", "v1")).value().has_value()) << "a change brings in the others'";

  const fs::path path = dir_ / "store" / "index.json";
  const std::string text = testing::read_file(path);
  const std::string torn = text.substr(0, text.size() / 2);
  testing::write_file(path, torn);
  auto refused = run(second->put_manifest("three", "v1", as_bytes("{\"n\":4}")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find(path.string() + " is damaged"), std::string::npos)
      << refused.error().flat();
  EXPECT_EQ(testing::read_file(path), torn);
}

// Many writers at once, in threads of one process and through handles of
// their own: every image each of them stored is in the index.
TEST_F(LocalRegistryTest, ConcurrentWritersLoseNoImage) {
  constexpr int kWriters = 8;
  std::vector<std::unique_ptr<LocalRegistry>> handles;
  for (int i = 0; i < kWriters; ++i) handles.push_back(open());
  {
    std::vector<std::jthread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        for (int n = 0; n < 5; ++n) {
          const std::string manifest = "{\"w\":" + std::to_string(i) + ",\"n\":" + std::to_string(n) + "}";
          EXPECT_TRUE(core::block_on(
              handles[i]->put_manifest("app" + std::to_string(i), "v" + std::to_string(n), as_bytes(manifest))));
        }
      });
    }
  }
  auto reopened = open();
  ASSERT_TRUE(reopened);
  const auto index = reopened->index();
  ASSERT_EQ(index.images.size(), static_cast<std::size_t>(kWriters));
  for (const auto& [name, entry] : index.images) EXPECT_EQ(entry.tags.size(), 5u) << name;
}

}  // namespace
}  // namespace korvan::registry
