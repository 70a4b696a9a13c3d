// Deploy path: time from starting `korvan deploy` (foreground, plain output)
// until the deployment reports every replica running, for 1 and 10 replicas
// of the busybox test image from a warm image cache, beside starting the same
// containers with `podman run -d` (same image, runc, host network) in the
// same run. Needs root, runc, podman and the registry fixture's programs.
//
//   deploy_bench [runs]    (default 5 runs per case)

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.hpp"
#include "testing/src/oci_image.hpp"
#include "testing/src/registry_fixture.hpp"
#include "testing/src/support.hpp"

namespace fs = std::filesystem;
using korvan::bench::Clock;

namespace {

std::string spec_for(const std::string& image, int replicas) {
  return "version: v1\ndeployment: bench\napi: {enabled: false}\nservices:\n  app:\n    image: {name: \"" + image +
         "\"}\n    command: {args: [/bin/sh, -c, \"trap 'exit 0' TERM; sleep 300 & wait\"]}\n    scale: {mode: fixed, replicas: " +
         std::to_string(replicas) + "}\n";
}

// Starts korvan deploy, returns the seconds until its summary appears on
// standard output, then stops it with SIGINT and waits for the teardown.
double time_korvan(const fs::path& korvan, const fs::path& dir, const fs::path& spec) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  const auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    for (const char* v : {"ROOTFS", "BUNDLE", "CACHE", "VOLUME"})
      ::setenv((std::string("KORVAN_") + v + "_DIR").c_str(), (dir / v).c_str(), 1);
    ::setenv("NO_COLOR", "1", 1);
    const std::string state = (dir / "state").string();
    ::execl(korvan.c_str(), "korvan", "--runtime", "oci", "--state-dir", state.c_str(), "--host-network", "--no-tui",
            "deploy", spec.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string seen;
  char buf[4096];
  double elapsed = -1;
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
    seen.append(buf, static_cast<std::size_t>(n));
    if (elapsed < 0 && seen.find("=== Deployment Summary ===") != std::string::npos) {
      elapsed = korvan::bench::seconds_since(start);
      ::kill(pid, SIGINT);
    }
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (elapsed < 0) throw std::runtime_error("korvan deploy ended without a summary:\n" + seen);
  return elapsed;
}

double time_podman(const std::string& image, int replicas) {
  const auto start = Clock::now();
  for (int i = 0; i < replicas; ++i) {
    if (korvan::bench::run({"podman", "run", "-d", "--runtime", "runc", "--network", "host", "--ulimit", "nofile=1024:1024", "--ulimit", "nproc=1024:1024", "--name",
                            "korvan-bench-" + std::to_string(i), image, "/bin/sh", "-c", "exec sleep 300"}) != 0)
      throw std::runtime_error("podman run failed");
  }
  const double elapsed = korvan::bench::seconds_since(start);
  for (int i = 0; i < replicas; ++i)
    korvan::bench::run({"podman", "rm", "-f", "-t", "0", "korvan-bench-" + std::to_string(i)});
  return elapsed;
}

}  // namespace

int run_bench(int runs) {
  korvan::testing::TempDir dir;
  auto registry = korvan::testing::RegistryFixture::start();
  korvan::testing::build_busybox_image(dir.path() / "layout");
  registry->push(dir.path() / "layout", "latest", "korvan/busybox:1");
  const std::string image = registry->host() + "/korvan/busybox:1";
  const fs::path korvan = korvan::testing::korvan_binary();

  // Warm caches on both sides.
  if (korvan::bench::run({"podman", "pull", "--quiet", "--tls-verify=false", image}) != 0) {
    std::fprintf(stderr, "podman pull failed\n");
    return 1;
  }
  for (int replicas : {1, 10}) {
    const fs::path spec = dir.path() / ("bench-" + std::to_string(replicas) + ".korvan.yml");
    std::ofstream(spec) << spec_for(image, replicas);
    time_korvan(korvan, dir.path(), spec);
    std::vector<double> ours, theirs;
    for (int i = 0; i < runs; ++i) {
      ours.push_back(time_korvan(korvan, dir.path(), spec));
      theirs.push_back(time_podman(image, replicas));
    }
    korvan::bench::report("deploy to running, " + std::to_string(replicas) + " replica(s)",
                          korvan::bench::median(ours), "podman run -d", korvan::bench::median(theirs));
  }
  return 0;
}

int main(int argc, char** argv) {
  // Failures unwind (instead of terminating) so the registry fixture stops.
  try {
    return run_bench(argc > 1 ? std::stoi(argv[1]) : 5);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "deploy_bench: %s\n", e.what());
    return 1;
  }
}
