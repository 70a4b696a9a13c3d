// Cold pull from a local reference registry into an empty image store, beside
// `skopeo copy docker://... oci:DIR` of the same image in the same run.
//
//   pull_bench [rounds] [large_mib]
//
// rounds (default 5): samples of each tool on the 5 × 20 MiB image.
// large_mib (default 1024, 0 skips): size of a second image, 4 layers, pulled
// as many rounds by each tool, to show that our peak memory does not grow
// with the image. Rounds below 5 are raised to 5.
//
// The TLS cases pull 4 × 32 MiB and the large image's size from a second
// registry behind TLS (a CA made for the run, trusted by both tools through
// SSL_CERT_FILE; both verify the registry's certificate).
//
// With PULL_BENCH_SERVE set in the environment it only starts the TLS
// registry with both TLS images, prints the CA file and the two references,
// and waits for a line on standard input: a registry to profile pulls
// against (perf, strace).
//
// Both sides run as programs (`korvan pull` and `skopeo copy`), so each pays
// its own start-up and its peak resident memory is its own (wait4). Each run
// is followed by `sync -f` on the target file system inside the timing, so
// neither side profits from writes still in the page cache. The order
// alternates between rounds. Prints, per image, the median times, the ratio
// (above 1.0: we are faster), and the median peak RSS and CPU time of each.
//
// Needs docker-registry, skopeo, htpasswd, openssl and the built korvan
// program. On a shared machine the figures are noisy.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <thread>

#include "bench/bench_util.hpp"
#include "testing/src/oci_image.hpp"
#include "testing/src/registry_fixture.hpp"
#include "testing/src/support.hpp"

namespace fs = std::filesystem;
using korvan::bench::Clock;
using korvan::bench::seconds_since;

namespace {

// What the benchmark starts lives in static storage, so that every way out
// of it (the end of main, a failed round's exit, SIGINT, SIGTERM or SIGHUP)
// stops the registries and removes the scratch directory: objects of main
// alone would be left to init and /tmp by exit() and by a signal.
struct Started {
  std::unique_ptr<korvan::testing::TempDir> work;
  std::unique_ptr<korvan::testing::RegistryFixture> plain;
  std::unique_ptr<korvan::testing::RegistryFixture> tls;
  ~Started() {
    // Registries first: their files live in their own scratch directories.
    plain.reset();
    tls.reset();
    work.reset();
  }
};

Started& started() {
  static Started s;
  return s;
}

int signal_pipe[2] = {-1, -1};
// Set by the first way out taken. exit() must run once: a second call (the
// main thread's, for a round whose program the same Ctrl+C ended, beside the
// signal's) would cut the first one's clean-up short; the later caller waits
// for the process to end instead.
std::atomic<bool> ending{false};

[[noreturn]] void end(int status) {
  bool first = false;
  if (!ending.compare_exchange_strong(first, true)) {
    for (;;) ::pause();
  }
  std::exit(status);
}

extern "C" void on_stop_signal(int sig) {
  const unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] auto n = ::write(signal_pipe[1], &b, 1);
}

// A signal ends the benchmark through exit(), which destroys what it
// started. The handler only wakes a thread (the programs run meanwhile keep
// their default dispositions: handlers are reset at exec).
void end_cleanly_on_signals() {
  if (::pipe2(signal_pipe, O_CLOEXEC) != 0) return;
  std::thread([] {
    unsigned char sig = 0;
    while (::read(signal_pipe[0], &sig, 1) < 0 && errno == EINTR) {
    }
    if (!ending.load()) std::fprintf(stderr, "pull_bench: stopped by signal %d\n", sig);
    end(128 + sig);
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  ::sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

struct Sample {
  double seconds = 0;
  double peak_mib = 0;
  double cpu_seconds = 0;  // user and system
};

double seconds_of(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

// Runs argv (no shell) with standard output discarded and waits; its peak
// resident memory and CPU time come from wait4, so they are this child's
// alone.
int run_child(const std::vector<std::string>& argv, double& peak_mib, double* cpu_seconds = nullptr) {
  rusage usage{};
  const int status = korvan::bench::run(argv, &usage, /*quiet=*/true);
  peak_mib = usage.ru_maxrss / 1024.0;
  if (cpu_seconds) *cpu_seconds = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
  return status;
}

// One timed run of `argv` writing under `target`, the sync of its file
// system included; `target` is removed afterwards, outside the timing.
Sample timed(const std::vector<std::string>& argv, const fs::path& target, const char* who) {
  Sample s;
  auto start = Clock::now();
  int rc = run_child(argv, s.peak_mib, &s.cpu_seconds);
  double ignored = 0;
  int synced = run_child({"sync", "-f", target.parent_path().string()}, ignored);
  s.seconds = seconds_since(start);
  if (rc != 0 || synced != 0) {
    if (!ending.load()) std::fprintf(stderr, "pull_bench: %s failed (exit %d, sync %d)\n", who, rc, synced);
    end(1);
  }
  std::error_code ec;
  fs::remove_all(target, ec);
  return s;
}

// Builds an image of `layers` layers of `layer_bytes` random bytes each (an
// uncompressed layer type: neither side unpacks, and random bytes would not
// shrink), pushes it and returns its reference.
std::string push_image(const korvan::testing::RegistryFixture& registry, const fs::path& work, const std::string& name,
                       int layers, size_t layer_bytes, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  korvan::testing::OciLayoutBuilder builder(work / ("layout-" + name));
  std::vector<korvan::testing::OciDescriptor> descriptors;
  for (int i = 0; i < layers; ++i) {
    std::string data(layer_bytes, '\0');
    for (size_t j = 0; j + 8 <= data.size(); j += 8) {
      auto v = rng();
      std::memcpy(&data[j], &v, 8);
    }
    descriptors.push_back(builder.add_blob(data, "application/vnd.oci.image.layer.v1.tar"));
  }
  korvan::testing::OciImageConfig config;
  config.cmd = {"/bin/sh"};
  builder.tag("latest", builder.add_image(descriptors, config));
  registry.push(builder.dir(), "latest", name + ":latest");
  fs::remove_all(work / ("layout-" + name));
  return registry.host() + "/" + name + ":latest";
}

void compare(const std::string& label, const std::string& image, const fs::path& work, int rounds,
             bool tls = false) {
  std::vector<double> ours, theirs, ours_rss, theirs_rss, ours_cpu, theirs_cpu;
  for (int r = 0; r < rounds; ++r) {
    fs::path state = work / ("ours" + std::to_string(r));
    fs::path dir = work / ("skopeo" + std::to_string(r));
    auto run_ours = [&] {
      auto s = timed({korvan::testing::korvan_binary().string(), "--state-dir", state.string(), "pull", image},
                     state, "korvan pull");
      ours.push_back(s.seconds);
      ours_rss.push_back(s.peak_mib);
      ours_cpu.push_back(s.cpu_seconds);
    };
    auto run_theirs = [&] {
      std::vector<std::string> argv = {"skopeo", "copy", "--quiet", "--insecure-policy"};
      // Plain HTTP needs verification off; over TLS skopeo verifies, as we do.
      if (!tls) argv.push_back("--src-tls-verify=false");
      argv.push_back("docker://" + image);
      argv.push_back("oci:" + dir.string() + ":latest");
      auto s = timed(argv, dir, "skopeo copy");
      theirs.push_back(s.seconds);
      theirs_rss.push_back(s.peak_mib);
      theirs_cpu.push_back(s.cpu_seconds);
    };
    if (r % 2 == 0) {
      run_ours();
      run_theirs();
    } else {
      run_theirs();
      run_ours();
    }
  }
  korvan::bench::report(label, korvan::bench::median(ours), "skopeo copy", korvan::bench::median(theirs));
  std::printf("%-44s ours %9.1f MiB  %-22s %9.1f MiB   (peak RSS, median of %d)   load %s\n",
              (label + ", memory").c_str(), korvan::bench::median(ours_rss), "skopeo copy",
              korvan::bench::median(theirs_rss), rounds, korvan::bench::load_average().c_str());
  std::printf("%-44s ours %9.1f ms   %-22s %9.1f ms   (user + system, median of %d)\n",
              (label + ", CPU time").c_str(), korvan::bench::median(ours_cpu) * 1000, "skopeo copy",
              korvan::bench::median(theirs_cpu) * 1000, rounds);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = korvan::bench::at_least_min_rounds(argc > 1 ? std::atoi(argv[1]) : korvan::bench::kMinRounds);
  long large_mib = argc > 2 ? std::atol(argv[2]) : 1024;
  if (!korvan::testing::RegistryFixture::available()) {
    std::fprintf(stderr, "pull_bench: needs docker-registry, skopeo, htpasswd and openssl\n");
    return 2;
  }
  // The program beside this benchmark in the same build tree, unless told.
  if (!std::getenv("KORVAN_BINARY_DIR")) {
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) ::setenv("KORVAN_BINARY_DIR", self.parent_path().parent_path().c_str(), 1);
  }
  if (!fs::exists(korvan::testing::korvan_binary())) {
    std::fprintf(stderr, "pull_bench: build the korvan program first (%s)\n",
                 korvan::testing::korvan_binary().c_str());
    return 2;
  }
  end_cleanly_on_signals();
  started().work = std::make_unique<korvan::testing::TempDir>();
  korvan::testing::TempDir& work = *started().work;
  if (std::getenv("PULL_BENCH_SERVE")) {
    korvan::testing::RegistryOptions tls_options;
    tls_options.tls = true;
    started().tls = korvan::testing::RegistryFixture::start(tls_options);
    auto& tls_registry = started().tls;
    const std::string a = push_image(*tls_registry, work.path(), "tls", 4, 32u << 20, 44);
    const std::string b =
        push_image(*tls_registry, work.path(), "tlslarge", 4, static_cast<size_t>(large_mib) << 18, 45);
    std::printf("SSL_CERT_FILE=%s\n%s\n%s\n", tls_registry->ca_cert().c_str(), a.c_str(), b.c_str());
    std::fflush(stdout);
    std::getchar();
    end(0);
  }
  started().plain = korvan::testing::RegistryFixture::start();
  auto& registry = started().plain;

  const std::string small = push_image(*registry, work.path(), "bench", 5, 20u << 20, 42);
  compare("cold pull, 5 layers, 100 MiB", small, work.path(), rounds);

  if (large_mib > 0) {
    const std::string large =
        push_image(*registry, work.path(), "large", 4, static_cast<size_t>(large_mib) << 18, 43);
    compare("cold pull, 4 layers, " + std::to_string(large_mib) + " MiB", large, work.path(), rounds);
  }

  korvan::testing::RegistryOptions tls_options;
  tls_options.tls = true;
  started().tls = korvan::testing::RegistryFixture::start(tls_options);
  auto& tls_registry = started().tls;
  ::setenv("SSL_CERT_FILE", tls_registry->ca_cert().c_str(), 1);
  const std::string over_tls = push_image(*tls_registry, work.path(), "tls", 4, 32u << 20, 44);
  compare("cold pull over TLS, 4 layers, 128 MiB", over_tls, work.path(), rounds, /*tls=*/true);
  if (large_mib > 0) {
    const std::string large_tls =
        push_image(*tls_registry, work.path(), "tlslarge", 4, static_cast<size_t>(large_mib) << 18, 45);
    compare("cold pull over TLS, 4 layers, " + std::to_string(large_mib) + " MiB", large_tls, work.path(), rounds,
            /*tls=*/true);
  }
  end(0);
}
