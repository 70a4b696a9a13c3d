// Cold pull of a ~100 MB multi-layer image from a local reference registry
// into an empty cache and an empty image store, beside
// `skopeo copy docker://... oci:DIR` of the same image in the same run.
//
//   pull_bench [rounds]        (default 5; needs docker-registry and skopeo)
//
// Prints one line: our median, skopeo's median and the ratio (above 1.0: we
// are faster).

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "bench/bench_util.hpp"
#include "bin/runtime/src/commands/pull.hpp"
#include "testing/src/oci_image.hpp"
#include "testing/src/registry_fixture.hpp"

namespace fs = std::filesystem;
using korvan::bench::Clock;
using korvan::bench::seconds_since;

// With PULL_BENCH_TRACE set, our pull's progress lines are printed with the
// time since the pull started, to show where the time goes.
double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct TimedLines : std::streambuf {
  Clock::time_point start = Clock::now();
  std::string line;
  int overflow(int c) override {
    if (c == '\n') {
      std::printf("%8.3f s  %s\n", seconds_since(start), line.c_str());
      line.clear();
    } else {
      line += static_cast<char>(c);
    }
    return c;
  }
};
int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (!korvan::testing::RegistryFixture::available()) {
    std::fprintf(stderr, "pull_bench: needs docker-registry, skopeo, htpasswd and openssl\n");
    return 2;
  }
  korvan::testing::TempDir work;

  // Five layers of 20 MiB each: random bytes, so gzip keeps their size.
  constexpr int kLayers = 5;
  constexpr size_t kLayerBytes = 20u << 20;
  std::mt19937_64 rng(42);
  korvan::testing::OciLayoutBuilder builder(work / "layout");
  std::vector<korvan::testing::OciDescriptor> layers;
  for (int i = 0; i < kLayers; ++i) {
    fs::path root = work / ("layer" + std::to_string(i));
    fs::create_directories(root);
    std::string data(kLayerBytes, '\0');
    for (size_t j = 0; j + 8 <= data.size(); j += 8) {
      auto v = rng();
      std::memcpy(&data[j], &v, 8);
    }
    std::ofstream(root / ("data" + std::to_string(i)), std::ios::binary) << data;
    layers.push_back(builder.add_layer_from_dir(root));
    fs::remove_all(root);
  }
  korvan::testing::OciImageConfig config;
  config.cmd = {"/bin/sh"};
  builder.tag("latest", builder.add_image(layers, config));

  auto registry = korvan::testing::RegistryFixture::start();
  registry->push(builder.dir(), "latest", "bench:latest");
  const std::string image = registry->host() + "/bench:latest";

  std::vector<double> ours, theirs;
  for (int r = 0; r < rounds; ++r) {
    fs::path base = work / ("ours" + std::to_string(r));
    std::ostringstream quiet;
    TimedLines timed;
    std::ostream traced(&timed);
    std::ostream& sink = std::getenv("PULL_BENCH_TRACE") ? traced : static_cast<std::ostream&>(quiet);
    auto start = Clock::now();
    timed.start = start;
    double cpu = cpu_seconds(RUSAGE_SELF);
    auto status = korvan::core::block_on(korvan::cli::pull_image_to_store(image, base, sink));
    ours.push_back(seconds_since(start));
    if (std::getenv("PULL_BENCH_TRACE")) std::printf("  our CPU time %.3f s\n", cpu_seconds(RUSAGE_SELF) - cpu);
    if (!status.has_value()) {
      std::fprintf(stderr, "pull_bench: our pull failed: %s\n", status.error().flat().c_str());
      return 1;
    }
    fs::remove_all(base);

    // PULL_BENCH_OURS_ONLY skips the reference, for profiling our side.
    if (std::getenv("PULL_BENCH_OURS_ONLY")) continue;
    fs::path dir = work / ("skopeo" + std::to_string(r));
    start = Clock::now();
    double child_cpu = cpu_seconds(RUSAGE_CHILDREN);
    int rc = korvan::bench::run({"skopeo", "copy", "--quiet", "--insecure-policy", "--src-tls-verify=false",
                                 "docker://" + image, "oci:" + dir.string() + ":latest"});
    theirs.push_back(seconds_since(start));
    if (std::getenv("PULL_BENCH_TRACE")) {
      std::printf("  skopeo %.3f s, CPU time %.3f s\n", theirs.back(), cpu_seconds(RUSAGE_CHILDREN) - child_cpu);
    }
    if (rc != 0) {
      std::fprintf(stderr, "pull_bench: skopeo copy failed (%d)\n", rc);
      return 1;
    }
    fs::remove_all(dir);
  }
  korvan::bench::report("cold pull, 5 layers, 100 MiB", korvan::bench::median(ours), "skopeo copy",
                        korvan::bench::median(theirs));
  return 0;
}
