// Export and import of one stored image as an OCI image-layout archive,
// plain and gzip, beside reference tools on the same image in the same run,
// medians of at least 5 samples with the order alternating, every timed run
// (ours and the reference's) ending with `sync -f` of its output:
//
// - export tar: `skopeo copy oci:DIR oci-archive:X` of the same image;
// - export tar.gz: `gzip -6` and `pigz -6` (parallel) compressing the
//   finished tar's bytes, at our compression level, while ours builds the
//   tar and compresses it in one pass;
// - import tar and tar.gz: `skopeo copy oci-archive:X oci:DIR` of the same
//   archive, the direction our import goes.
//
// Two shapes: one large incompressible layer, and many 5 MiB layers. Peak
// memory (max RSS of this process) is printed too: the archive code streams,
// so it stays far below the image size.
//
//   image_archive_bench [--samples N]   256 MiB images
//   image_archive_bench --full          1 GiB images (200 x 5 MiB for the layered one)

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
  auto staging = store.open_blob_staging();
  if (!staging) throw std::runtime_error(staging.error().flat());
  fs::path file = staging->dir() / "blob";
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

// Runs a reference tool; a failure ends the benchmark.
void tool(const std::vector<std::string>& argv) {
  if (bench::run(argv) != 0) throw std::runtime_error(argv[0] + " " + argv[1] + " failed");
}

// Flushes what a run wrote to the file system holding `path`, so a tool that
// leaves its output in the page cache is not timed as faster than one that
// syncs it; every timed run, ours and the references', ends with this.
void sync_fs(const fs::path& path) { tool({"sync", "-f", path.string()}); }

// One timed run of each side per sample, alternating which goes first.
// `prepare` (untimed) clears what the previous run left.
struct Pair {
  std::vector<double> ours, theirs;
};
template <class Prepare, class Ours, class Theirs>
Pair paired(int samples, Prepare prepare, Ours ours, Theirs theirs) {
  Pair p;
  for (int i = 0; i < samples; ++i) {
    for (int turn = 0; turn < 2; ++turn) {
      bool ours_now = (turn == 0) == (i % 2 == 0);
      prepare();
      auto t = Clock::now();
      ours_now ? ours() : theirs();
      (ours_now ? p.ours : p.theirs).push_back(bench::seconds_since(t));
    }
  }
  prepare();
  return p;
}

void report(const std::string& name, const std::vector<double>& ours, const std::string& ref,
            const std::vector<double>& theirs) {
  bench::report(name, bench::median(ours), ref, bench::median(theirs));
}

void run_case(const std::string& label, const fs::path& work, int layers, std::uint64_t layer_size, int samples) {
  fs::path root = work / label;
  fs::remove_all(root);
  auto store = std::move(*core::block_on(registry::LocalRegistry::load_index(root / "store")));
  Image img = build_image(*store, layers, layer_size);
  write_layout(*store, img, root / "layout");
  std::uint64_t total = static_cast<std::uint64_t>(layers) * layer_size;
  const fs::path tar = root / "ours.tar", tgz = root / "ours.tar.gz";
  const fs::path out = root / "out";  // every timed run's output goes here
  auto clear_out = [&] {
    fs::remove_all(out);
    fs::create_directories(out);
  };
  auto export_ours = [&](const fs::path& dest) {
    auto exported = core::block_on(registry::export_to_oci_layout(*store, "bench:v1", dest));
    if (!exported) throw std::runtime_error(exported.error().flat());
    sync_fs(dest);
  };
  auto import_ours = [&](const fs::path& archive) {
    auto dest = std::move(*core::block_on(registry::LocalRegistry::load_index(out / "store")));
    auto imported = core::block_on(registry::import_from_oci_layout(*dest, archive, std::nullopt));
    if (!imported) throw std::runtime_error(imported.error().flat());
    sync_fs(out);
  };
  auto skopeo = [&](const std::string& from, const std::string& to) {
    tool({"skopeo", "copy", "-q", from, to});
    sync_fs(out);
  };

  // The archives the import rows read, and the bytes the compressors get.
  export_ours(tar);
  export_ours(tgz);

  // Export: the same image from an image-layout directory into an archive.
  auto p = paired(samples, clear_out, [&] { export_ours(out / "x.tar"); },
                  [&] { skopeo("oci:" + (root / "layout").string() + ":v1", "oci-archive:" + (out / "x.tar").string()); });
  report(label + " export tar", p.ours, "skopeo oci-archive", p.theirs);

  // Gzip export: our archive writer compressing as it goes, against the
  // reference compressors given the finished tar's bytes at our level (6).
  auto copy_tar = [&] {
    clear_out();
    fs::copy_file(tar, out / "x.tar");
    sync_fs(out);
  };
  for (const char* ref : {"gzip", "pigz"}) {
    p = paired(samples, copy_tar, [&] { export_ours(out / "y.tar.gz"); },
               [&] {
                 tool({ref, "-6", "-k", "-f", (out / "x.tar").string()});
                 sync_fs(out);
               });
    report(label + " export tar.gz", p.ours, std::string(ref) + " -6 of the tar", p.theirs);
  }

  // Import: an image-layout archive into a store of image-layout blobs.
  p = paired(samples, clear_out, [&] { import_ours(tar); },
             [&] { skopeo("oci-archive:" + tar.string(), "oci:" + (out / "layout").string() + ":v1"); });
  report(label + " import tar", p.ours, "skopeo from oci-archive", p.theirs);
  p = paired(samples, clear_out, [&] { import_ours(tgz); },
             [&] { skopeo("oci-archive:" + tgz.string(), "oci:" + (out / "layout").string() + ":v1"); });
  report(label + " import tar.gz", p.ours, "skopeo from oci-archive", p.theirs);

  std::printf("%-44s image %llu MiB, %d samples, peak RSS %ld MiB\n", label.c_str(),
              static_cast<unsigned long long>(total >> 20), samples, max_rss_mib());
  std::fflush(stdout);
  fs::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  bool full = false;
  int samples = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--full") == 0) full = true;
    if (std::strcmp(argv[i], "--samples") == 0 && i + 1 < argc) samples = std::max(5, std::atoi(argv[++i]));
  }
  std::uint64_t size = full ? (1ull << 30) : (256ull << 20);
  fs::path work = fs::temp_directory_path() / ("korvan-archive-bench-" + std::to_string(::getpid()));
  std::printf("every timed run ends with sync -f of its output; medians of %d samples, order alternating\n", samples);
  try {
    run_case("one-layer", work, 1, size, samples);
    run_case("5MiB-layers", work, full ? 200 : 50, 5ull << 20, samples);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    fs::remove_all(work);
    return 1;
  }
  fs::remove_all(work);
  return 0;
}
