// Start-up time of the `korvan` program beside other programs started the
// same way in the same run.
//
// Each sample starts a command `--iterations` times in a row (posix_spawn,
// output to /dev/null, wait) and divides; samples of all commands take turns,
// the order rotating each round, and the median of the samples is printed.
// Cases:
//   korvan --version               beside runc --version and /bin/true
//   korvan validate <small spec>   beside runc --version and /bin/true
// /bin/true is the floor of starting any dynamically linked program here;
// runc is the OCI runtime korvan drives, a program of the same kind.
//
//   startup_bench [--runs N] [--iterations N] [--korvan PATH]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_util.hpp"

extern char** environ;

namespace fs = std::filesystem;
using korvan::bench::Clock;

namespace {

// A deployment of two services, the size of a small real spec.
constexpr const char* kSmallSpec = R"(version: v1
deployment: startup-bench
services:
  db:
    image: {name: docker.io/library/postgres:16}
    resources: {cpu: 1, memory: 1Gi}
    env: {POSTGRES_DB: app}
    endpoints:
      - {name: postgres, protocol: tcp, port: 5432}
    scale: {mode: fixed, replicas: 1}
  web:
    image: {name: ghcr.io/example/web:1.0}
    endpoints:
      - {name: http, protocol: http, port: 8080, expose: public}
    scale: {mode: adaptive, min: 1, max: 4}
    depends:
      - {service: db, condition: healthy}
)";

// Starts argv with stdin and stdout/stderr on /dev/null and waits; the exit
// status, or -1.
int spawn_and_wait(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Command {
  std::string label;
  std::vector<std::string> argv;
};

}  // namespace

int main(int argc, char** argv) {
  int runs = 7;
  int iterations = 40;
  std::string korvan = KORVAN_PROGRAM;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = korvan::bench::at_least_min_rounds(std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--iterations") == 0 && i + 1 < argc) iterations = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--korvan") == 0 && i + 1 < argc) korvan = argv[++i];
  }
  if (runs < 1 || iterations < 1) {
    std::fprintf(stderr, "--runs and --iterations must be at least 1\n");
    return 2;
  }

  fs::path scratch = fs::temp_directory_path() / ("korvan-startup-bench-" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  fs::path spec = scratch / "small.korvan.yml";
  std::ofstream(spec) << kSmallSpec;

  std::vector<Command> commands = {
      {"korvan --version", {korvan, "--version"}},
      {"korvan validate", {korvan, "validate", spec.string()}},
      {"runc --version", {"runc", "--version"}},
      {"/bin/true", {"/bin/true"}},
  };
  // Every command must work before anything is timed; runc may be missing.
  std::vector<Command> usable;
  for (const auto& c : commands) {
    if (spawn_and_wait(c.argv) == 0)
      usable.push_back(c);
    else if (c.label.starts_with("korvan")) {
      std::fprintf(stderr, "%s failed; is %s built?\n", c.label.c_str(), korvan.c_str());
      fs::remove_all(scratch);
      return 1;
    } else {
      std::printf("(%s unavailable: left out)\n", c.label.c_str());
    }
  }

  std::map<std::string, std::vector<double>> samples;
  for (int r = 0; r < runs; ++r) {
    for (std::size_t k = 0; k < usable.size(); ++k) {
      const auto& c = usable[(k + static_cast<std::size_t>(r)) % usable.size()];
      auto start = Clock::now();
      for (int i = 0; i < iterations; ++i) {
        if (spawn_and_wait(c.argv) != 0) {
          std::fprintf(stderr, "%s failed during the run\n", c.label.c_str());
          fs::remove_all(scratch);
          return 1;
        }
      }
      samples[c.label].push_back(korvan::bench::seconds_since(start) / iterations);
    }
  }
  fs::remove_all(scratch);

  std::printf("start-up, median of %d samples x %d starts each (goal: korvan <= 10 ms)\n", runs, iterations);
  for (const char* ours : {"korvan --version", "korvan validate"}) {
    double mine = korvan::bench::median(samples[ours]);
    for (const char* reference : {"runc --version", "/bin/true"}) {
      if (!samples.contains(reference)) continue;
      korvan::bench::report(ours, mine, reference, korvan::bench::median(samples[reference]));
    }
  }
  return 0;
}
