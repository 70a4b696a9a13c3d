// Export then import of one stored image as an OCI image-layout archive,
// plain and gzip, beside `skopeo copy oci:DIR oci-archive:X` of the same image
// in the same run. Two shapes: one large incompressible layer, and many
// 5 MiB layers. Peak memory (max RSS of this process) is printed too: the
// archive code streams, so it stays far below the image size.
//
//   image_archive_bench            256 MiB images
//   image_archive_bench --full     1 GiB images (200 x 5 MiB for the layered one)

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "bench/bench_util.hpp"
#include "core/src/async.hpp"
#include "core/src/sha256.hpp"
#include "registry/src/cache.hpp"
#include "registry/src/local_registry.hpp"
#include "registry/src/oci_export.hpp"

namespace fs = std::filesystem;
using namespace korvan;
using korvan::bench::Clock;

namespace {

long max_rss_mib() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

// Writes `size` pseudo-random (incompressible) bytes into the store as a blob
// without holding them in memory; returns the digest.
std::string add_random_blob(const registry::LocalRegistry& store, std::uint64_t size, std::uint64_t seed) {
  auto staging = store.make_staging_dir();
  if (!staging) throw std::runtime_error(staging.error().flat());
  fs::path file = *staging / "blob";
  std::ofstream out(file, std::ios::binary);
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> buf(1 << 17);  // 1 MiB
  core::Sha256 hash;
  for (std::uint64_t left = size; left > 0;) {
    for (auto& w : buf) w = rng();
    size_t n = static_cast<size_t>(std::min<std::uint64_t>(left, buf.size() * 8));
    hash.update(buf.data(), n);
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
  out.close();
  std::string digest = hash.finish_digest();
  if (!store.adopt_blob(file, digest)) throw std::runtime_error("adopt failed");
  fs::remove_all(*staging);
  return digest;
}

struct Image {
  std::string manifest;
  std::vector<std::string> blobs;  // digests, config first
};

Image build_image(const registry::LocalRegistry& store, int layers, std::uint64_t layer_size) {
  Image img;
  std::string config = R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[]}})";
  img.blobs.push_back(*core::block_on(store.put_blob(registry::as_bytes(config))));
  std::string list;
  for (int i = 0; i < layers; ++i) {
    std::string d = add_random_blob(store, layer_size, static_cast<std::uint64_t>(i) + 1);
    img.blobs.push_back(d);
    list += std::string(i ? "," : "") + R"({"mediaType":"application/vnd.oci.image.layer.v1.tar","digest":")" + d +
            R"(","size":)" + std::to_string(layer_size) + "}";
  }
  img.manifest = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" +
                 img.blobs[0] + R"(","size":)" + std::to_string(config.size()) + R"(},"layers":[)" + list + "]}";
  if (!core::block_on(store.put_manifest("bench", "v1", registry::as_bytes(img.manifest)))) {
    throw std::runtime_error("manifest store failed");
  }
  return img;
}

// The same image as an OCI layout directory for skopeo (blobs hard-linked).
void write_layout(const registry::LocalRegistry& store, const Image& img, const fs::path& dir) {
  fs::create_directories(dir / "blobs" / "sha256");
  std::ofstream(dir / "oci-layout") << R"({"imageLayoutVersion":"1.0.0"})";
  for (const auto& d : img.blobs) fs::create_hard_link(store.blob_path(d), dir / "blobs" / "sha256" / d.substr(7));
  std::string md = registry::compute_sha256_digest(img.manifest);
  std::ofstream(dir / "blobs" / "sha256" / md.substr(7), std::ios::binary) << img.manifest;
  std::ofstream(dir / "index.json")
      << R"({"schemaVersion":2,"manifests":[{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":")" << md
      << R"(","size":)" << img.manifest.size()
      << R"(,"annotations":{"org.opencontainers.image.ref.name":"v1"}}]})";
}

void run_case(const std::string& label, const fs::path& work, int layers, std::uint64_t layer_size) {
  fs::path root = work / label;
  fs::remove_all(root);
  auto store = std::move(*core::block_on(registry::LocalRegistry::load_index(root / "store")));
  Image img = build_image(*store, layers, layer_size);
  write_layout(*store, img, root / "layout");
  std::uint64_t total = static_cast<std::uint64_t>(layers) * layer_size;

  auto t = Clock::now();
  if (bench::run({"skopeo", "copy", "-q", "oci:" + (root / "layout").string() + ":v1",
                  "oci-archive:" + (root / "skopeo.tar").string()}) != 0) {
    throw std::runtime_error("skopeo copy failed");
  }
  double skopeo = bench::seconds_since(t);

  for (std::string name : {"ours.tar", "ours.tar.gz"}) {
    t = Clock::now();
    auto exported = core::block_on(registry::export_to_oci_layout(*store, "bench:v1", root / name));
    double exp = bench::seconds_since(t);
    if (!exported) throw std::runtime_error(exported.error().flat());
    auto dest = std::move(*core::block_on(registry::LocalRegistry::load_index(root / ("dest-" + name))));
    t = Clock::now();
    auto imported = core::block_on(registry::import_from_oci_layout(*dest, root / name, std::nullopt));
    double imp = bench::seconds_since(t);
    if (!imported) throw std::runtime_error(imported.error().flat());
    bench::report(label + " export " + name, exp, "skopeo oci-archive", skopeo);
    bench::report(label + " import " + name, imp, "skopeo oci-archive", skopeo);
    fs::remove_all(root / ("dest-" + name));
    fs::remove(root / name);
  }
  std::printf("%-44s image %llu MiB, peak RSS %ld MiB\n", label.c_str(),
              static_cast<unsigned long long>(total >> 20), max_rss_mib());
  fs::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  bool full = argc > 1 && std::strcmp(argv[1], "--full") == 0;
  std::uint64_t size = full ? (1ull << 30) : (256ull << 20);
  fs::path work = fs::temp_directory_path() / ("korvan-archive-bench-" + std::to_string(::getpid()));
  try {
    run_case("one-layer", work, 1, size);
    run_case("5MiB-layers", work, full ? 200 : 50, 5ull << 20);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    fs::remove_all(work);
    return 1;
  }
  fs::remove_all(work);
  return 0;
}
