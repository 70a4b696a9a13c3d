// Unpacks a generated ~200 MB layer of ~20k files, gzip and zstd, with our
// unpacker and with GNU tar on the same file in the same run, and prints the
// medians side by side.
//
//   unpack_bench [--runs N] [--dir SCRATCH] [--only gzip|zstd] [--keep] [--side ours|tar]
//
// --keep leaves the generated layer in SCRATCH and uses one left there by an
// earlier run, for profiling runs one after another. --side runs only one
// side (no comparison is printed), so that a profiler or `perf stat` sees
// that side's work alone.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.hpp"
#include "registry/src/unpack.hpp"

namespace fs = std::filesystem;
using korvan::bench::Clock;

namespace {

double cpu_seconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double own_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return cpu_seconds(u);
}

// Text-like content from a fixed vocabulary, so the layer compresses about
// as well as real image content does.
class ContentGen {
 public:
  ContentGen() : rng_(42) {
    std::uniform_int_distribution<int> len(2, 10), ch('a', 'z');
    for (int i = 0; i < 4096; ++i) {
      std::string w;
      for (int k = len(rng_); k > 0; --k) w += static_cast<char>(ch(rng_));
      words_.push_back(w);
    }
  }
  std::string make(std::size_t size) {
    std::string out;
    out.reserve(size + 16);
    std::uniform_int_distribution<std::size_t> pick(0, words_.size() - 1);
    std::uniform_int_distribution<int> byte(0, 255);
    while (out.size() < size) {
      out += words_[pick(rng_)];
      // A sprinkle of binary, as in executables and libraries.
      out += (rng_() % 16 == 0) ? static_cast<char>(byte(rng_)) : ' ';
    }
    out.resize(size);
    return out;
  }
  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> words_;
};

// ~20k files in ~1000 directories, ~200 MB: mostly small files, some medium,
// a few large, like a distribution image.
std::uint64_t generate_tree(const fs::path& root) {
  ContentGen gen;
  auto& rng = gen.rng();
  std::vector<fs::path> dirs;
  for (int i = 0; i < 1000; ++i) {
    fs::path d = root / ("d" + std::to_string(i % 20)) / ("s" + std::to_string(i));
    fs::create_directories(d);
    dirs.push_back(d);
  }
  std::uint64_t total = 0;
  std::uniform_int_distribution<int> kind(0, 999);
  for (int i = 0; i < 20000; ++i) {
    int k = kind(rng);
    std::size_t size = k < 900   ? 256 + rng() % 8192               // small: 0.25-8 KiB
                       : k < 998 ? 16 * 1024 + rng() % (64 * 1024)   // medium: 16-80 KiB
                                 : 512 * 1024 + rng() % (1u << 20);  // large: 0.5-1.5 MiB
    std::string content = gen.make(size);
    fs::path p = dirs[rng() % dirs.size()] / ("f" + std::to_string(i));
    std::ofstream(p, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    if (i % 50 == 0) fs::create_symlink("f" + std::to_string(i), p.string() + ".lnk");
    total += size;
  }
  return total;
}

std::vector<std::uint8_t> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  fs::path scratch = fs::temp_directory_path() / ("korvan-unpack-bench-" + std::to_string(::getpid()));
  std::string only;
  bool keep = false;
  std::string side;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = korvan::bench::at_least_min_rounds(std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) scratch = argv[++i];
    else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) only = argv[++i];
    else if (std::strcmp(argv[i], "--keep") == 0) keep = true;
    else if (std::strcmp(argv[i], "--side") == 0 && i + 1 < argc) side = argv[++i];
  }
  fs::create_directories(scratch);
  fs::path src = scratch / "src";
  fs::path tar = scratch / "layer.tar";
  bool reuse = keep && fs::exists(tar.string() + ".gz") && fs::exists(tar.string() + ".zst");
  if (!reuse) {
    std::printf("generating layer content in %s ...\n", src.c_str());
    std::fflush(stdout);
    fs::remove_all(src);
    std::uint64_t bytes = generate_tree(src);
    if (korvan::bench::run({"tar", "-C", src.string(), "-cf", tar.string(), "."}) != 0) return 1;
    if (korvan::bench::run({"gzip", "-6", "-kf", tar.string()}) != 0) return 1;
    if (korvan::bench::run({"zstd", "-3", "-qf", tar.string(), "-o", tar.string() + ".zst"}) != 0) return 1;
    std::printf("layer: %.1f MB of file data, ", bytes / 1e6);
    fs::remove_all(src);
  }
  std::printf("tar %.1f MB, gzip %.1f MB, zstd %.1f MB\n", fs::file_size(tar) / 1e6,
              fs::file_size(tar.string() + ".gz") / 1e6, fs::file_size(tar.string() + ".zst") / 1e6);

  struct Case {
    const char* name;
    fs::path file;
    const char* media_type;
    std::vector<std::string> tar_flags;
    const char* reference;
  };
  std::vector<Case> cases = {
      {"unpack 200MB/20k files, gzip", tar.string() + ".gz", "application/vnd.oci.image.layer.v1.tar+gzip",
       {"-xzf"}, "tar -xzf"},
      {"unpack 200MB/20k files, zstd", tar.string() + ".zst", "application/vnd.oci.image.layer.v1.tar+zstd",
       {"--zstd", "-xf"}, "tar --zstd -xf"},
  };
  for (const auto& c : cases) {
    if (!only.empty() && !std::string_view(c.name).ends_with(only)) continue;
    auto data = read_all(c.file);
    std::vector<double> ours, theirs, ours_cpu, theirs_cpu;
    for (int r = 0; r < runs; ++r) {
      fs::path out = scratch / "out";
      // Alternate which goes first so neither always meets a warmer cache.
      for (int turn = 0; turn < 2; ++turn) {
        bool ours_turn = (turn == 0) == (r % 2 == 0);
        if (!side.empty() && ours_turn != (side == "ours")) continue;
        fs::remove_all(out);
        fs::create_directories(out);
        ::sync();
        auto start = Clock::now();
        const double cpu_start = own_cpu_seconds();
        if (ours_turn) {
          korvan::registry::LayerUnpacker unpacker(out);
          auto st = unpacker.unpack_layer_blocking(data, c.media_type);
          if (!st) {
            std::fprintf(stderr, "unpack failed: %s\n", st.error().flat().c_str());
            return 1;
          }
          ours.push_back(korvan::bench::seconds_since(start));
          ours_cpu.push_back(own_cpu_seconds() - cpu_start);
        } else {
          std::vector<std::string> cmd = {"tar"};
          cmd.insert(cmd.end(), c.tar_flags.begin(), c.tar_flags.end());
          cmd.push_back(c.file.string());
          cmd.push_back("-C");
          cmd.push_back(out.string());
          // The child's usage includes the decompressor it waited for.
          rusage usage{};
          if (korvan::bench::run(cmd, &usage) != 0) return 1;
          theirs.push_back(korvan::bench::seconds_since(start));
          theirs_cpu.push_back(cpu_seconds(usage));
        }
      }
    }
    if (side.empty()) {
      korvan::bench::report(c.name, korvan::bench::median(ours), c.reference, korvan::bench::median(theirs));
      std::printf("%-44s ours %9.3f ms   %-22s %9.3f ms   (median CPU time, user + system)\n", "  cpu",
                  korvan::bench::median(ours_cpu) * 1e3, c.reference, korvan::bench::median(theirs_cpu) * 1e3);
    } else
      std::printf("%-44s %s only: median %9.3f ms   load %s\n", c.name, side.c_str(),
                  korvan::bench::median(side == "ours" ? ours : theirs) * 1e3, korvan::bench::load_average().c_str());
  }
  if (keep)
    fs::remove_all(scratch / "out");
  else
    fs::remove_all(scratch);
  return 0;
}
