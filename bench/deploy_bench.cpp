// Deploy path: time from starting `korvan deploy` (foreground, plain output,
// overlay network) until every replica has answered an HTTP request through
// korvan's proxy, for 1 and 10 replicas of the busybox test image from a warm
// image cache, beside starting the same web servers with `podman run -d`
// (same image, runc, one port each) until each has answered, in the same run,
// in two ways: on the host network, and on podman's default bridge network
// with the port published on 127.0.0.1. The three take turns in alternating
// rounds, the order rotating each round; the medians are printed with the
// load average. Needs root, runc, wireguard-go and the registry fixture's
// programs; without podman (scripts/install-test-peers installs it) its cases
// are skipped and said so.
//
//   deploy_bench [runs]    (default 5 runs per case, at least 5)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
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

constexpr int kProxyPort = 18480;      // the deployment's endpoint, served by korvan's proxy
constexpr int kPodmanBasePort = 18500;  // podman's servers, one port each

// A web server that answers with a text unique to its container.
std::string server_command(int port) {
  return "mkdir -p /www && echo \"replica $(cut -c1-8 /proc/sys/kernel/random/uuid)\" >/www/index.html && "
         "trap 'exit 0' TERM; httpd -f -p " + std::to_string(port) + " -h /www & wait";
}

std::string spec_for(const std::string& image, int replicas) {
  return "version: v1\ndeployment: bench\napi: {enabled: false}\nservices:\n  app:\n    image: {name: \"" + image +
         "\"}\n    command:\n      args:\n        - /bin/sh\n        - -c\n        - " + server_command(kProxyPort) + "\n" +
         "    endpoints:\n      - {name: http, protocol: http, port: " + std::to_string(kProxyPort) +
         ", expose: public}\n    scale: {mode: fixed, replicas: " + std::to_string(replicas) + "}\n";
}

// One GET / on 127.0.0.1:port; the body, or empty when nothing answered.
std::string http_get(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  timeval tv{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req = "GET / HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[2048];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (answer.rfind("HTTP/1.1 200", 0) != 0 && answer.rfind("HTTP/1.0 200", 0) != 0) return {};
  const auto body = answer.find("\r\n\r\n");
  return body == std::string::npos ? std::string{} : answer.substr(body + 4);
}

// Starts korvan deploy, returns the seconds until `replicas` different
// replicas have answered through the proxy, then stops it with SIGINT and
// waits for the teardown.
double time_korvan(const fs::path& korvan, const fs::path& dir, const fs::path& spec, int replicas) {
  const auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    const int log = ::open((dir / "deploy.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(null, 1);
    ::dup2(log, 2);
    for (const char* v : {"ROOTFS", "BUNDLE", "CACHE", "VOLUME"})
      ::setenv((std::string("KORVAN_") + v + "_DIR").c_str(), (dir / v).c_str(), 1);
    ::setenv("NO_COLOR", "1", 1);
    const std::string state = (dir / "state").string();
    ::execl(korvan.c_str(), "korvan", "--runtime", "oci", "--state-dir", state.c_str(), "--no-tui", "deploy",
            spec.c_str(), nullptr);
    ::_exit(127);
  }
  std::set<std::string> answered;
  double elapsed = -1;
  while (elapsed < 0) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      std::ifstream log(dir / "deploy.log");
      std::stringstream text;
      text << log.rdbuf();
      throw std::runtime_error("korvan deploy ended before serving (status " + std::to_string(status) + "):\n" +
                               text.str());
    }
    if (korvan::bench::seconds_since(start) > 40) {
      ::kill(pid, SIGINT);
      ::waitpid(pid, &status, 0);
      std::ifstream log(dir / "deploy.log");
      std::stringstream text;
      text << log.rdbuf();
      throw std::runtime_error("replicas did not answer through the proxy within 40 s (" +
                               std::to_string(answered.size()) + " did):\n" + text.str());
    }
    const std::string body = http_get(kProxyPort);
    if (body.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    answered.insert(body);
    if (static_cast<int>(answered.size()) >= replicas) elapsed = korvan::bench::seconds_since(start);
  }
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return elapsed;
}

// How podman's containers reach the network.
enum class PodmanNetwork { Host, Bridge };

// Starts `replicas` web servers with podman run -d, one after another as a
// user would, and returns the seconds until each has answered on its own
// loopback port; then removes them. On the bridge network each container
// listens on its port inside its own namespace and podman publishes it on
// 127.0.0.1.
double time_podman(const std::string& image, int replicas, PodmanNetwork network) {
  const auto start = Clock::now();
  for (int i = 0; i < replicas; ++i) {
    const std::string port = std::to_string(kPodmanBasePort + i);
    std::vector<std::string> argv = {"podman", "run", "-d", "--runtime", "runc"};
    if (network == PodmanNetwork::Host) {
      argv.insert(argv.end(), {"--network", "host"});
    } else {
      argv.insert(argv.end(), {"--network", "bridge", "--publish", "127.0.0.1:" + port + ":" + port});
    }
    argv.insert(argv.end(), {"--ulimit", "nofile=1024:1024", "--ulimit", "nproc=1024:1024", "--name",
                             "korvan-bench-" + std::to_string(i), image, "/bin/sh", "-c",
                             server_command(kPodmanBasePort + i)});
    if (korvan::bench::run(argv, nullptr, true) != 0) {
      for (int k = 0; k <= i; ++k)
        korvan::bench::run({"podman", "rm", "-f", "-t", "0", "korvan-bench-" + std::to_string(k)}, nullptr, true);
      throw std::runtime_error("podman run failed");
    }
  }
  for (int i = 0; i < replicas; ++i) {
    while (http_get(kPodmanBasePort + i).empty()) {
      if (korvan::bench::seconds_since(start) > 120) throw std::runtime_error("podman's servers did not answer");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  const double elapsed = korvan::bench::seconds_since(start);
  for (int i = 0; i < replicas; ++i)
    korvan::bench::run({"podman", "rm", "-f", "-t", "0", "korvan-bench-" + std::to_string(i)}, nullptr, true);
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

  const bool podman = korvan::bench::run({"podman", "--version"}, nullptr, true) == 0;
  if (!podman) std::printf("podman is not installed (scripts/install-test-peers): its cases are skipped\n");
  // Warm caches on both sides.
  if (podman && korvan::bench::run({"podman", "pull", "--quiet", "--tls-verify=false", image}, nullptr, true) != 0) {
    std::fprintf(stderr, "podman pull failed\n");
    return 1;
  }
  std::printf("%d alternating rounds per case, order rotating, medians\n", runs);
  for (int replicas : {1, 10}) {
    const fs::path spec = dir.path() / ("bench-" + std::to_string(replicas) + ".korvan.yml");
    std::ofstream(spec) << spec_for(image, replicas);
    time_korvan(korvan, dir.path(), spec, replicas);
    if (podman) {
      time_podman(image, replicas, PodmanNetwork::Host);
      time_podman(image, replicas, PodmanNetwork::Bridge);
    }
    std::vector<double> ours, host, bridge;
    const int sides = podman ? 3 : 1;
    for (int i = 0; i < runs; ++i) {
      for (int k = 0; k < sides; ++k) {
        switch ((k + i) % sides) {
          case 0: ours.push_back(time_korvan(korvan, dir.path(), spec, replicas)); break;
          case 1: host.push_back(time_podman(image, replicas, PodmanNetwork::Host)); break;
          default: bridge.push_back(time_podman(image, replicas, PodmanNetwork::Bridge)); break;
        }
      }
    }
    const std::string name = "deploy to answering, " + std::to_string(replicas) + " replica(s)";
    if (!podman) {
      std::printf("%-44s ours %9.3f ms   (podman cases skipped)   load %s\n", name.c_str(),
                  korvan::bench::median(ours) * 1e3, korvan::bench::load_average().c_str());
      continue;
    }
    korvan::bench::report(name, korvan::bench::median(ours), "podman, host network", korvan::bench::median(host));
    korvan::bench::report(name, korvan::bench::median(ours), "podman, bridge+publish", korvan::bench::median(bridge));
  }
  return 0;
}

int main(int argc, char** argv) {
  // Failures unwind (instead of terminating) so the registry fixture stops.
  try {
    return run_bench(korvan::bench::at_least_min_rounds(argc > 1 ? std::stoi(argv[1]) : korvan::bench::kMinRounds));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "deploy_bench: %s\n", e.what());
    return 1;
  }
}
