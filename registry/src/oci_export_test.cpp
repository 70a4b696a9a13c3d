#include "registry/src/oci_export.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/src/async.hpp"
#include "core/src/process.hpp"
#include "registry/src/cache.hpp"
#include "registry/src/tar_writer.hpp"
#include "testing/src/support.hpp"

namespace korvan::registry {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// Entries written as a (possibly gzip) tar into a string.
std::string make_tar(const std::vector<std::pair<std::string, std::string>>& entries, bool gzip,
                     const fs::path& scratch) {
  int fd = ::open(scratch.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(fd, 0);
  {
    auto tar = TarWriter::create(fd, gzip);
    EXPECT_TRUE(tar);
    for (const auto& [name, data] : entries) EXPECT_TRUE((*tar)->append(name, as_bytes(data)));
    EXPECT_TRUE((*tar)->finish());
  }
  ::close(fd);
  return read_file(scratch);
}

std::string descriptor(const std::string& media_type, const std::string& data) {
  return R"({"mediaType":")" + media_type + R"(","digest":")" + compute_sha256_digest(data) +
         R"(","size":)" + std::to_string(data.size()) + "}";
}

struct TestImage {
  std::string config;
  std::vector<std::string> layers;  // gzip tar layers
  std::string manifest;
};

// A small runnable-looking image: each layer is a gzip tar holding one file.
TestImage make_image(const fs::path& scratch, int layer_count) {
  TestImage image;
  std::string diff_ids;
  for (int i = 0; i < layer_count; ++i) {
    std::string name = "file" + std::to_string(i) + ".txt";
    std::string plain = make_tar({{name, "layer " + std::to_string(i) + "\n"}}, false, scratch);
    image.layers.push_back(make_tar({{name, "layer " + std::to_string(i) + "\n"}}, true, scratch));
    diff_ids += (i ? "," : "") + std::string("\"") + compute_sha256_digest(plain) + "\"";
  }
  image.config = R"({"architecture":"amd64","os":"linux","config":{"Cmd":["/bin/sh"]},"rootfs":{"type":"layers","diff_ids":[)" +
                 diff_ids + "]}}";
  std::string layers;
  for (size_t i = 0; i < image.layers.size(); ++i) {
    layers += (i ? "," : "") + descriptor("application/vnd.oci.image.layer.v1.tar+gzip", image.layers[i]);
  }
  image.manifest = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":)" +
                   descriptor("application/vnd.oci.image.config.v1+json", image.config) + R"(,"layers":[)" +
                   layers + "]}";
  return image;
}

class OciArchiveTest : public ::testing::Test {
 protected:
  std::unique_ptr<LocalRegistry> open_store(const fs::path& root) {
    auto store = core::block_on(LocalRegistry::load_index(root));
    EXPECT_TRUE(store) << (store ? "" : store.error().flat());
    return std::move(store).value();
  }

  std::string store_image(const LocalRegistry& store, const TestImage& image, const std::string& name,
                          const std::string& tag) {
    EXPECT_TRUE(core::block_on(store.put_blob(as_bytes(image.config))));
    for (const auto& l : image.layers) EXPECT_TRUE(core::block_on(store.put_blob(as_bytes(l))));
    auto digest = core::block_on(store.put_manifest(name, tag, as_bytes(image.manifest)));
    EXPECT_TRUE(digest);
    return *digest;
  }

  // Nothing at all was stored: no blob, no manifest directory, no index.
  void expect_store_empty(const fs::path& root) {
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      EXPECT_TRUE(e.is_directory()) << "unexpected file " << e.path();
    }
  }

  TempDir dir;
};

TEST_F(OciArchiveTest, ExportThenImportRestoresNameTagDigestAndBlobs) {
  TestImage image = make_image(dir / "scratch", 2);
  auto source = open_store(dir / "source");
  std::string digest = store_image(*source, image, "library/app", "1.2");
  for (std::string out : {"app.tar", "app.tar.gz", "app.tgz"}) {
    SCOPED_TRACE(out);
    auto exported = core::block_on(export_to_oci_layout(*source, "library/app:1.2", dir / out));
    ASSERT_TRUE(exported) << exported.error().flat();
    EXPECT_EQ(exported->digest, digest);
    EXPECT_EQ(exported->layers, 2u);
    EXPECT_EQ(exported->size, fs::file_size(dir / out));
    std::string bytes = read_file(dir / out);
    bool gz = out != "app.tar";
    EXPECT_EQ(bytes.substr(0, 10) == std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10), gz);

    fs::path root = dir / ("dest-" + out);
    auto dest = open_store(root);
    auto imported = core::block_on(import_from_oci_layout(*dest, dir / out, std::nullopt));
    ASSERT_TRUE(imported) << imported.error().flat();
    EXPECT_EQ(imported->digest, digest);
    EXPECT_EQ(imported->tag, std::optional<std::string>("library/app:1.2"));
    EXPECT_EQ(imported->layers, 2u);
    auto manifest = core::block_on(dest->get_manifest("library/app", "1.2"));
    ASSERT_TRUE(manifest);
    EXPECT_EQ(std::string(manifest->begin(), manifest->end()), image.manifest);
    for (const auto& blob : {image.config, image.layers[0], image.layers[1]}) {
      auto got = core::block_on(dest->get_blob(compute_sha256_digest(blob)));
      ASSERT_TRUE(got);
      EXPECT_EQ(std::string(got->begin(), got->end()), blob);
    }
    // No staging leftovers inside the store.
    for (const auto& e : fs::directory_iterator(root / "blobs")) EXPECT_EQ(e.path().filename(), "sha256");
  }
}

TEST_F(OciArchiveTest, ExportWritesTheLayoutEntriesInOrder) {
  TestImage image = make_image(dir / "scratch", 1);
  auto store = open_store(dir / "store");
  std::string digest = store_image(*store, image, "app", "latest");
  struct Case {
    std::string reference;
    std::string expected_annotation;  // empty: none
  };
  for (const Case& c : std::vector<Case>{{"app", "app:latest"}, {"app@" + digest, ""}}) {
    SCOPED_TRACE(c.reference);
    ASSERT_TRUE(core::block_on(export_to_oci_layout(*store, c.reference, dir / "out.tar")));
    auto listing = testing::run_command({"tar", "-tf", (dir / "out.tar").string()});
    ASSERT_EQ(listing.exit_code, 0) << listing.err;
    auto hex = [](const std::string& s) { return compute_sha256_digest(s).substr(7); };
    EXPECT_EQ(listing.out, "oci-layout\nindex.json\nblobs/sha256/" + hex(image.config) + "\nblobs/sha256/" +
                               hex(image.layers[0]) + "\nblobs/sha256/" + digest.substr(7) + "\n");
    auto index = testing::run_command({"tar", "-xOf", (dir / "out.tar").string(), "index.json"});
    std::string expected =
        "{\n  \"schemaVersion\": 2,\n  \"mediaType\": \"application/vnd.oci.image.index.v1+json\",\n"
        "  \"manifests\": [\n    {\n      \"mediaType\": \"application/vnd.oci.image.manifest.v1+json\",\n"
        "      \"digest\": \"" + digest + "\",\n      \"size\": " + std::to_string(image.manifest.size());
    if (!c.expected_annotation.empty()) {
      expected += ",\n      \"annotations\": {\n        \"org.opencontainers.image.ref.name\": \"" +
                  c.expected_annotation + "\"\n      }";
    }
    expected += "\n    }\n  ]\n}";
    EXPECT_EQ(index.out, expected);
  }
}

TEST(TarHeader, FieldsAndChecksum) {
  auto h = tar_header("oci-layout", 30);
  ASSERT_TRUE(h);
  std::string s(reinterpret_cast<const char*>(h->data()), 512);
  EXPECT_EQ(s.substr(0, 11), std::string("oci-layout\0", 11));
  EXPECT_EQ(s.substr(100, 8), std::string("0000644\0", 8));
  EXPECT_EQ(s.substr(108, 16), std::string(16, '\0'));
  EXPECT_EQ(s.substr(124, 12), std::string("00000000036\0", 12));
  EXPECT_EQ(s.substr(136, 12), std::string("00000000000\0", 12));
  EXPECT_EQ(s[156], '\0');
  EXPECT_EQ(s.substr(257, 8), std::string("ustar  \0", 8));
  unsigned sum = 0;
  for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(s[i]);
  char expected[8];
  std::snprintf(expected, sizeof expected, "%07o", sum);
  EXPECT_EQ(s.substr(148, 8), std::string(expected, 8));

  auto big = tar_header("big", (1ull << 33) + 5);
  ASSERT_TRUE(big);
  EXPECT_EQ((*big)[124], 0x80);
  EXPECT_EQ((*big)[131], 0x02);  // 2^33 in the low bytes, big-endian
  EXPECT_EQ((*big)[135], 0x05);
  EXPECT_TRUE(tar_header(std::string(100, 'a'), 0));
  EXPECT_FALSE(tar_header(std::string(101, 'a'), 0));
}

TEST_F(OciArchiveTest, ExportFailuresLeaveNoOutput) {
  TestImage image = make_image(dir / "scratch", 1);
  auto store = open_store(dir / "store");
  store_image(*store, image, "app", "v1");
  // Corrupt a stored layer in place.
  std::string layer_digest = compute_sha256_digest(image.layers[0]);
  write_file(store->blob_path(layer_digest), "tampered");
  struct Case {
    std::string reference;
    std::string message;
  };
  std::vector<Case> cases = {
      {"app:v2", "registry error: manifest not found: app:v2"},
      {"app@md5:abc", "invalid reference: digest must start with sha256: in 'app@md5:abc'"},
      {"app@sha256:../../etc", "invalid reference: digest must be sha256: and 64 lowercase hex digits"},
      {"app:v1", "registry error: cache error: cache corrupted: blob integrity check failed: expected " +
                     layer_digest + ", got " + compute_sha256_digest(std::string("tampered"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    auto result = core::block_on(export_to_oci_layout(*store, c.reference, dir / "out.tar"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message().substr(0, c.message.size()), c.message);
    EXPECT_FALSE(fs::exists(dir / "out.tar"));
    for (const auto& e : fs::directory_iterator(dir.path())) {
      EXPECT_EQ(e.path().filename().string().find("out.tar"), std::string::npos) << e.path();
    }
  }
}

// What killed exports left beside an output goes with the next export to it;
// what only looks like it, or is still being written, stays.
TEST_F(OciArchiveTest, ExportRemovesTheTemporaryFilesOfKilledExports) {
  TestImage image = make_image(dir / "scratch", 1);
  auto store = open_store(dir / "store");
  store_image(*store, image, "app", "v1");
  const std::string tar_start = make_tar({{"oci-layout", "{}"}}, false, dir / "scratch").substr(0, 700);
  const std::string gzip_start = make_tar({{"oci-layout", "{}"}}, true, dir / "scratch").substr(0, 20);
  struct Case {
    const char* what;
    std::string output;  // the export's output
    std::string name;    // the file beside it
    std::string content;
    bool removed;
    bool locked = false;  // held by a (living) export
  };
  const std::vector<Case> cases = {
      {"a killed export's tar", "out.tar", "out.tar.tmp.a1B2c3", tar_start, true},
      {"killed before its first write", "out.tar", "out.tar.tmp.000000", "", true},
      {"a killed export's gzip", "out.tar.gz", "out.tar.gz.tmp.Zz9Yy8", gzip_start, true},
      {"still being written", "out.tar", "out.tar.tmp.live01", tar_start, false, true},
      {"someone else's content", "out.tar", "out.tar.tmp.notes1", "my notes", false},
      {"tar content beside a gzip output", "out.tar.gz", "out.tar.gz.tmp.abcdef", tar_start, false},
      {"not mkstemp's suffix", "out.tar", "out.tar.tmp.a1", tar_start, false},
      {"another output's", "out.tar", "other.tar.tmp.a1B2c3", tar_start, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir out;
    write_file(out / c.name, c.content);
    core::UniqueFd holder;
    if (c.locked) {
      holder = core::UniqueFd(::open((out / c.name).c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
    }
    auto exported = core::block_on(export_to_oci_layout(*store, "app:v1", out / c.output));
    ASSERT_TRUE(exported) << exported.error().flat();
    EXPECT_EQ(fs::exists(out / c.name), !c.removed);
    std::vector<std::string> expected = {c.output};
    if (!c.removed) expected.push_back(c.name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(testing::dir_entries(out.path()), expected);
  }
  // A symbolic link of that name is never followed nor removed.
  TempDir out;
  write_file(dir / "target", tar_start);
  fs::create_symlink(dir / "target", out / "out.tar.tmp.link01");
  ASSERT_TRUE(core::block_on(export_to_oci_layout(*store, "app:v1", out / "out.tar")));
  EXPECT_TRUE(fs::is_symlink(out / "out.tar.tmp.link01"));
  EXPECT_EQ(read_file(dir / "target"), tar_start);
}

TEST(ImportName, ChosenFromOptionAnnotationOrDigest) {
  std::string digest = "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    std::optional<std::string> option, annotation;
    ImportName expected;
  };
  std::vector<Case> cases = {
      {"web:1.0", "x:y", {"web", "1.0"}},
      {"web", std::nullopt, {"web", "latest"}},
      {"web:", std::nullopt, {"web:", "latest"}},
      {"host:5000/web", std::nullopt, {"host:5000/web", "latest"}},
      {"web@sha256:ffff", std::nullopt, {"web", std::nullopt}},
      // The name ends at the first "@", whatever follows it.
      {"web@x@sha256:ffff", std::nullopt, {"web", std::nullopt}},
      {"reg:5000/web@a:b@c", std::nullopt, {"reg:5000/web", std::nullopt}},
      {std::nullopt, "web@1@2", {"web", std::nullopt}},
      {std::nullopt, "host:5000/web", {"host:5000/web", "latest"}},
      {std::nullopt, "host:5000/web:2", {"host:5000/web", "2"}},
      {std::nullopt, "web", {"web", "latest"}},
      {std::nullopt, std::nullopt, {"imported-0123456789ab", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option.value_or("-") + " " + c.annotation.value_or("-"));
    EXPECT_EQ(choose_import_name(c.option, c.annotation, digest), c.expected);
  }
}

TEST_F(OciArchiveTest, HostileOrBrokenArchivesAreRefusedAndStoreNothing) {
  TestImage image = make_image(dir / "scratch", 1);
  std::string layout = R"({"imageLayoutVersion":"1.0.0"})";
  std::string mdigest = compute_sha256_digest(image.manifest);
  auto hex = [](const std::string& s) { return "blobs/sha256/" + compute_sha256_digest(s).substr(7); };
  std::string index = R"({"schemaVersion":2,"manifests":[)" +
                      descriptor("application/vnd.oci.image.manifest.v1+json", image.manifest) + "]}";
  using Entries = std::vector<std::pair<std::string, std::string>>;
  Entries good = {{"oci-layout", layout},
                  {"index.json", index},
                  {hex(image.config), image.config},
                  {hex(image.layers[0]), image.layers[0]},
                  {hex(image.manifest), image.manifest}};
  auto with = [&](size_t i, std::pair<std::string, std::string> e) {
    Entries out = good;
    out[i] = std::move(e);
    return out;
  };
  // The layer's entry holds other bytes than its descriptor names.
  std::string layer_digest = compute_sha256_digest(image.layers[0]);
  struct Case {
    std::string name;
    Entries entries;
    std::string message;
  };
  std::vector<Case> cases = {
      {"path traversal", with(2, {"../evil", "x"}), "invalid OCI layout: unsafe entry name in archive: \"../evil\""},
      {"absolute path", with(2, {"/etc/evil", "x"}), "invalid OCI layout: unsafe entry name in archive"},
      {"layer content differs", with(3, {hex(image.layers[0]), "other bytes"}),
       "invalid OCI layout: blob " + layer_digest + " does not match its descriptor"},
      {"missing layer", with(3, {"unrelated", "x"}), "blob not found in archive: " + layer_digest},
      {"leading ./", with(0, {"./oci-layout", layout}), "invalid OCI layout: missing oci-layout file"},
      {"no index", with(1, {"other.json", "{}"}), "invalid OCI layout: missing index.json"},
      {"bad version", with(0, {"oci-layout", R"({"imageLayoutVersion":"2.0.0"})"}),
       "invalid OCI layout: unsupported OCI layout version: 2.0.0"},
      {"empty manifests", with(1, {"index.json", R"({"schemaVersion":2,"manifests":[]})"}),
       "invalid OCI layout: index.json contains no manifests"},
      {"index without manifests", with(1, {"index.json", R"({"schemaVersion":2})"}), "serialization error: "},
      {"non-hex digest", with(1, {"index.json", R"({"schemaVersion":2,"manifests":[{"mediaType":"x","digest":"sha256:../../x","size":1}]})"}),
       "invalid OCI layout: unsupported or malformed digest"},
      {"manifest size differs",
       with(1, {"index.json", R"({"schemaVersion":2,"manifests":[{"mediaType":"x","digest":")" + mdigest +
                                  R"(","size":1}]})"}),
       "invalid OCI layout: blob " + mdigest + " does not match its descriptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path archive = dir / "in.tar";
    write_file(archive, make_tar(c.entries, false, dir / "scratch"));
    fs::path root = dir / ("store-" + std::to_string(&c - cases.data()));
    auto store = open_store(root);
    auto result = core::block_on(import_from_oci_layout(*store, archive, std::nullopt));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message().substr(0, c.message.size()), c.message) << result.error().flat();
    expect_store_empty(root);
    for (const auto& e : fs::directory_iterator(root / "blobs")) EXPECT_EQ(e.path().filename(), "sha256");
  }
  // Sanity: the unmodified archive imports, also gzip-compressed under a .tar name.
  write_file(dir / "good.tar", make_tar(good, true, dir / "scratch"));
  auto store = open_store(dir / "good-store");
  auto ok = core::block_on(import_from_oci_layout(*store, dir / "good.tar", "web"));
  ASSERT_TRUE(ok) << ok.error().flat();
  EXPECT_EQ(ok->tag, std::optional<std::string>("web:latest"));
}

TEST_F(OciArchiveTest, TruncatedArchivesSaySo) {
  TestImage image = make_image(dir / "scratch", 1);
  auto hex = [](const std::string& s) { return "blobs/sha256/" + compute_sha256_digest(s).substr(7); };
  std::string index = R"({"schemaVersion":2,"manifests":[)" +
                      descriptor("application/vnd.oci.image.manifest.v1+json", image.manifest) + "]}";
  std::vector<std::pair<std::string, std::string>> entries = {
      {"oci-layout", R"({"imageLayoutVersion":"1.0.0"})"},
      {"index.json", index},
      {hex(image.config), image.config},
      {hex(image.layers[0]), image.layers[0]},
      {hex(image.manifest), image.manifest}};
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "tar");
    std::string whole = make_tar(entries, gzip, dir / "scratch");
    fs::path archive = dir / (gzip ? "cut.tar.gz" : "cut.tar");
    // Plain: cut inside the layer's content; compressed: inside the stream.
    size_t cut = gzip ? whole.size() * 2 / 3 : whole.find(image.layers[0]) + image.layers[0].size() / 2;
    ASSERT_LT(cut, whole.size());
    write_file(archive, whole.substr(0, cut));
    fs::path root = dir / (gzip ? "store-gz" : "store-tar");
    auto store = open_store(root);
    auto result = core::block_on(import_from_oci_layout(*store, archive, std::nullopt));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message().rfind("invalid OCI layout: the archive is truncated", 0), 0u)
        << result.error().flat();
    EXPECT_EQ(result.error().flat().find("os error"), std::string::npos) << result.error().flat();
    expect_store_empty(root);
  }
}

TEST_F(OciArchiveTest, ImportStagesOnlyReferencedBlobsWithinItsBounds) {
  TestImage image = make_image(dir / "scratch", 1);
  auto hex = [](const std::string& s) { return "blobs/sha256/" + compute_sha256_digest(s).substr(7); };
  std::string index = R"({"schemaVersion":2,"manifests":[)" +
                      descriptor("application/vnd.oci.image.manifest.v1+json", image.manifest) + "]}";
  using Entries = std::vector<std::pair<std::string, std::string>>;
  const std::string junk(1 << 20, 'j');
  Entries entries = {{"oci-layout", R"({"imageLayoutVersion":"1.0.0"})"},
                     {"index.json", index},
                     {hex(image.manifest), image.manifest},
                     {hex(junk), junk},
                     {hex(image.config), image.config},
                     {hex(image.layers[0]), image.layers[0]}};
  for (int i = 0; i < 5; ++i) {
    std::string extra = "unreferenced " + std::to_string(i);
    entries.push_back({hex(extra), extra});
  }
  write_file(dir / "extra.tar", make_tar(entries, false, dir / "scratch"));
  struct Case {
    const char* name;
    ImportLimits limits;
    std::string message;  // empty: imports
  };
  const std::uint64_t needed = image.manifest.size() + image.config.size() + image.layers[0].size();
  const Case cases[] = {
      // Index and manifest come first: nothing unreferenced is staged, so
      // the bounds only have to hold the image itself.
      {"unreferenced blobs skipped", {3, needed}, ""},
      {"too many blobs", {2, 1ull << 40}, "invalid OCI layout: the archive holds more than 2 blobs"},
      {"too many bytes", {100, needed - 1}, "invalid OCI layout: the archive's blobs exceed "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path root = dir / ("bounded-" + std::to_string(&c - cases));
    auto store = open_store(root);
    auto result = core::block_on(import_from_oci_layout(*store, dir / "extra.tar", std::nullopt, c.limits));
    if (c.message.empty()) {
      ASSERT_TRUE(result) << result.error().flat();
      EXPECT_EQ(result->layers, 1u);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message().substr(0, c.message.size()), c.message) << result.error().flat();
    expect_store_empty(root);
  }
}

TEST_F(OciArchiveTest, GzipBombIsRefusedWithoutReadingItIntoMemory) {
  // 256 MiB of zeros as "index.json" compresses to a few hundred KiB.
  fs::path archive = dir / "bomb.tar.gz";
  int fd = ::open(archive.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  {
    auto tar = TarWriter::create(fd, true);
    ASSERT_TRUE(tar);
    ASSERT_TRUE((*tar)->append("oci-layout", as_bytes(std::string(R"({"imageLayoutVersion":"1.0.0"})"))));
    const std::uint64_t size = 256ull << 20;
    ASSERT_TRUE((*tar)->begin_entry("index.json", size));
    std::vector<std::uint8_t> zeros(1 << 20);
    for (std::uint64_t i = 0; i < size / zeros.size(); ++i) ASSERT_TRUE((*tar)->write_data(zeros));
    ASSERT_TRUE((*tar)->end_entry());
    ASSERT_TRUE((*tar)->finish());
  }
  ::close(fd);
  EXPECT_LT(fs::file_size(archive), 2u << 20);
  auto store = open_store(dir / "store");
  auto result = core::block_on(import_from_oci_layout(*store, archive, std::nullopt));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "invalid OCI layout: index.json is larger than 4194304 bytes");
  expect_store_empty(dir / "store");
}

TEST_F(OciArchiveTest, ArchivesInteroperateWithSkopeoAndUmoci) {
  KORVAN_REQUIRE(testing::have_program("skopeo") && testing::have_program("umoci"), "skopeo and umoci");
  TestImage image = make_image(dir / "scratch", 2);
  auto store = open_store(dir / "store");
  std::string digest = store_image(*store, image, "app", "v1");
  for (std::string out : {"ours.tar", "ours.tar.gz"}) {
    SCOPED_TRACE(out);
    ASSERT_TRUE(core::block_on(export_to_oci_layout(*store, "app:v1", dir / out)));
    // skopeo reads our archive (it cannot read gzip archives, so only the plain one).
    if (out == "ours.tar") {
      auto copy = testing::run_command({"skopeo", "copy", "oci-archive:" + (dir / out).string(),
                                        "oci:" + (dir / "layout").string() + ":v1"});
      ASSERT_EQ(copy.exit_code, 0) << copy.err;
      auto unpack = testing::run_command({"umoci", "unpack", "--rootless", "--image",
                                          (dir / "layout").string() + ":v1", (dir / "bundle").string()});
      ASSERT_EQ(unpack.exit_code, 0) << unpack.err;
      EXPECT_EQ(read_file(dir / "bundle" / "rootfs" / "file1.txt"), "layer 1\n");
      // And an archive skopeo writes imports here.
      auto back = testing::run_command({"skopeo", "copy", "oci:" + (dir / "layout").string() + ":v1",
                                        "oci-archive:" + (dir / "skopeo.tar").string() + ":other:v9"});
      ASSERT_EQ(back.exit_code, 0) << back.err;
      auto dest = open_store(dir / "dest");
      auto imported = core::block_on(import_from_oci_layout(*dest, dir / "skopeo.tar", std::nullopt));
      ASSERT_TRUE(imported) << imported.error().flat();
      EXPECT_EQ(imported->layers, 2u);
      EXPECT_TRUE(core::block_on(dest->get_blob(compute_sha256_digest(image.layers[1]))));
    }
  }
}

}  // namespace
}  // namespace korvan::registry
