// Whether connection bursts leave memory behind in a running deployment:
// starts `korvan deploy` (foreground, one busybox replica behind a public
// proxy endpoint, real runc and wireguard-go) in a network namespace of its
// own, then runs the same burst five times against that one process and
// prints its resident set (VmRSS) before the first burst, after the first
// and after the last, with its peak (VmHWM). A burst that keeps adding
// memory shows as a last figure above the first; a high-water mark shows as
// equal figures.
//
// Bursts:
//   dns   1,000 TCP connections to the deployment's DNS server opened at
//         once (from 16 loopback addresses), one query each, answers read,
//         then all closed;
//   proxy 5,000 connections to the proxy's port opened at once and held
//         idle until the proxy has accepted them all, then closed.
// After each burst the program waits until the process holds no more
// descriptors than before it (the connections are gone on its side too).
//
// There is no reference tool here: what is compared is the process with
// itself. Needs root, runc, wireguard-go and the registry fixture's
// programs.
//
//   burst_rss_bench [bursts=5]

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.hpp"
#include "core/src/process.hpp"
#include "testing/src/netns.hpp"
#include "testing/src/oci_image.hpp"
#include "testing/src/registry_fixture.hpp"
#include "testing/src/support.hpp"
#include "testing/src/test_process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kProxyPort = 18490;
constexpr int kDnsPort = 15353;

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"); -1 when absent.
long status_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

long open_fds(pid_t pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  long n = 0;
  while (::readdir(d)) ++n;
  ::closedir(d);
  return n - 2;
}

sockaddr_in loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// `count` non-blocking connections to 127.0.0.1:port, connected (or failed),
// from `sources` loopback addresses in turn (127.0.0.1, .2, ...).
std::vector<korvan::core::UniqueFd> connect_many(int port, int count, int sources = 1) {
  std::vector<korvan::core::UniqueFd> fds;
  const auto sa = loopback(port);
  for (int i = 0; i < count; ++i) {
    korvan::core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    if (sources > 1) {
      auto from = loopback(0);
      from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<std::uint32_t>(i % sources));
      if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0)
        throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS)
      throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    fds.push_back(std::move(fd));
  }
  // Until every connect has finished one way or the other.
  std::vector<pollfd> p;
  for (auto& fd : fds) p.push_back({fd.get(), POLLOUT, 0});
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::size_t done = 0;
  std::vector<bool> finished(p.size(), false);
  while (done < p.size() && std::chrono::steady_clock::now() < deadline) {
    ::poll(p.data(), p.size(), 100);
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (!finished[i] && p[i].revents) {
        finished[i] = true;
        p[i].fd = -1;
        ++done;
      }
    }
  }
  return fds;
}

std::vector<std::uint8_t> framed_query(const std::string& name) {
  std::vector<std::uint8_t> q = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<std::uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start), name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(q.size() >> 8), static_cast<std::uint8_t>(q.size())};
  out.insert(out.end(), q.begin(), q.end());
  return out;
}

// 1,000 DNS TCP connections at once from 16 loopback addresses (each
// within one asker's share of the server's connections), one query each;
// returns how many got their answer.
int dns_burst(const std::string& name) {
  auto fds = connect_many(kDnsPort, 1000, 16);
  const auto query = framed_query(name);
  for (auto& fd : fds) (void)::send(fd.get(), query.data(), query.size(), MSG_NOSIGNAL);
  std::vector<pollfd> p;
  for (auto& fd : fds) p.push_back({fd.get(), POLLIN, 0});
  std::vector<std::size_t> got(fds.size(), 0);
  int answered = 0, ended = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (answered + ended < static_cast<int>(fds.size()) && std::chrono::steady_clock::now() < deadline) {
    ::poll(p.data(), p.size(), 100);
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (p[i].fd < 0 || !p[i].revents) continue;
      char buf[4096];
      const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        got[i] += static_cast<std::size_t>(n);
        if (got[i] >= 2 + 12) {
          ++answered;
          p[i].fd = -1;
        }
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        ++ended;
        p[i].fd = -1;
      }
    }
  }
  return answered;
}

// 5,000 idle connections to the proxy, held until the process has taken
// them (its descriptors grew by as many, or stopped growing), then closed.
int proxy_burst(pid_t pid, long base_fds) {
  auto fds = connect_many(kProxyPort, 5000);
  long last = -1;
  int steady = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    const long now = open_fds(pid);
    if (now >= base_fds + 5000) break;
    steady = now == last ? steady + 1 : 0;
    if (steady >= 20) break;  // two seconds without change: all it will take
    last = now;
    std::this_thread::sleep_for(100ms);
  }
  return static_cast<int>(open_fds(pid) - base_fds);
}

// Waits until the process holds at most `base` descriptors again (60 s at most).
void settle(pid_t pid, long base) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (open_fds(pid) > base && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
}

void run_bursts(const char* what, pid_t pid, int bursts, const std::function<std::string()>& burst) {
  const long base_fds = open_fds(pid);
  const long before = status_kb(pid, "VmRSS");
  std::vector<long> after;
  std::string detail;
  for (int i = 0; i < bursts; ++i) {
    detail = burst();
    settle(pid, base_fds);
    after.push_back(status_kb(pid, "VmRSS"));
  }
  std::printf("%-6s burst x%d: RSS before %7.1f MB, after the first %7.1f MB, after the last %7.1f MB "
              "(all: ",
              what, bursts, before / 1024.0, after.front() / 1024.0, after.back() / 1024.0);
  for (std::size_t i = 0; i < after.size(); ++i) std::printf("%s%.1f", i ? " " : "", after[i] / 1024.0);
  std::printf(" MB), peak %.1f MB, %s, load %s\n", status_kb(pid, "VmHWM") / 1024.0, detail.c_str(),
              korvan::bench::load_average().c_str());
  std::fflush(stdout);
}

int run_bench(int bursts) {
  // The process opens thousands of connections at once.
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &nofile);

  korvan::testing::PrivateNetns netns;
  if (!netns.ok()) throw std::runtime_error("cannot make a private network namespace (root needed)");
  korvan::testing::TempDir dir;
  auto registry = korvan::testing::RegistryFixture::start();
  const std::string image = korvan::testing::push_busybox_image(*registry, dir.path());
  const std::string deployment = "rss";
  const std::string spec = "version: v1\ndeployment: " + deployment + "\napi: {enabled: false}\nservices:\n"
                           "  web:\n    image: {name: \"" + image + "\"}\n"
                           "    command: {args: [/bin/sh, -c, \"mkdir -p /www && echo web >/www/index.html && "
                           "trap 'exit 0' TERM; httpd -f -p " + std::to_string(kProxyPort) + " -h /www & wait\"]}\n"
                           "    endpoints:\n      - {name: http, protocol: http, port: " +
                           std::to_string(kProxyPort) + ", path: /, expose: public}\n"
                           "    scale: {mode: fixed, replicas: 1}\n";
  const fs::path file = dir.path() / "rss.korvan.yml";
  korvan::testing::write_file(file, spec);
  auto env = korvan::testing::korvan_dirs_env(dir.path());
  env.push_back("KORVAN_RUN_DIR=" + (dir.path() / "run").string());
  auto deploy = korvan::testing::TestProcess::start(
      {korvan::testing::korvan_binary().string(), "--runtime", "oci", "--state-dir", (dir.path() / "state").string(),
       "--no-tui", "deploy", file.string()},
      env, dir.path() / "deploy.log");
  if (!korvan::testing::wait_until(
          [&] { return deploy->log().find("=== Deployment Summary ===") != std::string::npos || !deploy->running(); },
          180s) ||
      !deploy->running())
    throw std::runtime_error("deploy did not come up:\n" + deploy->log());
  const std::string name = "web.service.local." + deployment + ".local.";
  if (!korvan::testing::wait_until(
          [&] {
            auto a = korvan::testing::dns_query_a("127.0.0.1", kDnsPort, name);
            return a && !a->addresses.empty();
          },
          30s))
    throw std::runtime_error("the DNS server did not answer");
  const pid_t pid = deploy->pid();

  std::printf("korvan deploy, pid %d; %d identical bursts each; RSS after each burst once its connections are gone\n",
              pid, bursts);
  run_bursts("dns", pid, bursts, [&] { return std::to_string(dns_burst(name)) + " of 1000 answered"; });
  run_bursts("proxy", pid, bursts, [&] {
    return std::to_string(proxy_burst(pid, open_fds(pid))) + " of 5000 held at once";
  });

  ::kill(deploy->pid(), SIGINT);
  korvan::testing::wait_until([&] { return !deploy->running(); }, 90s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Failures unwind (instead of terminating) so the fixtures stop.
  try {
    return run_bench(argc > 1 ? std::max(2, std::stoi(argv[1])) : 5);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "burst_rss_bench: %s\n", e.what());
    return 1;
  }
}
