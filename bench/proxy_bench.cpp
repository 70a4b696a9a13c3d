// Requests through korvan's reverse proxy beside nginx as a reverse proxy, to
// the same two local backends, under the same wrk load in the same run.
//
// Backends: one nginx process with two servers on loopback answering a small
// fixed body. Reference: nginx with `worker_processes` equal to our worker
// threads, an upstream of both backends with kept-alive connections, and the
// same forwarding headers ours writes. Each side runs alone, in alternating
// rounds (ours, nginx, ours, nginx, ...); the medians of the rounds are
// reported with the CPU time each side spent per request and the load
// average before and after.
//
// Usage: proxy_bench [threads=2] [connections=64] [seconds=5] [rounds=5]

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_util.hpp"
#include "core/src/async.hpp"
#include "proxy/src/routing.hpp"
#include "proxy/src/server.hpp"
#include "testing/src/support.hpp"

namespace {

using korvan::core::SocketAddr;

using korvan::bench::start;
using korvan::bench::stop;

void write_file(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits (bounded) until something accepts on 127.0.0.1:port.
bool wait_listening(int port) {
  for (int i = 0; i < 500; ++i) {
    std::string probe = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port);
    if (korvan::testing::run_command({"bash", "-c", probe}).exit_code == 0) return true;
    ::usleep(10000);
  }
  return false;
}

struct Figures {
  double rps = 0;
  double p99_ms = 0;
  double requests = 0;
};

// CPU seconds used so far by this process.
double self_cpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds used so far by process `pid` and its direct children (an
// nginx master and its workers).
double tree_cpu(pid_t pid) {
  auto of = [](const std::string& stat_path) {
    std::ifstream in(stat_path);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = all.rfind(')');
    if (close == std::string::npos) return std::pair<long, double>{0, 0};
    std::istringstream fields(all.substr(close + 2));
    std::string f;
    long ppid = 0;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
      if (i == 4) ppid = std::stol(f);
      if (i == 14 || i == 15) ticks += std::stod(f);
    }
    return std::pair<long, double>{ppid, ticks / static_cast<double>(::sysconf(_SC_CLK_TCK))};
  };
  double total = of("/proc/" + std::to_string(pid) + "/stat").second;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto [ppid, cpu] = of(e.path().string() + "/stat");
    if (ppid == pid) total += cpu;
  }
  return total;
}

double to_ms(const std::string& value, const std::string& unit) {
  double v = std::stod(value);
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  return v;
}

Figures run_wrk(int port, int threads, int connections, int seconds, const std::filesystem::path& dir) {
  const auto out = dir / "wrk.out";
  pid_t pid = start({"wrk", "-t" + std::to_string(threads), "-c" + std::to_string(connections),
                     "-d" + std::to_string(seconds) + "s", "--latency", "http://127.0.0.1:" + std::to_string(port) + "/"},
                    out.string());
  int status = 0;
  ::waitpid(pid, &status, 0);
  const std::string text = read_file(out);
  Figures f;
  std::smatch m;
  if (std::regex_search(text, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) f.rps = std::stod(m[1]);
  if (std::regex_search(text, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))"))) f.p99_ms = to_ms(m[1], m[2]);
  if (std::regex_search(text, m, std::regex(R"(([0-9]+) requests in)"))) f.requests = std::stod(m[1]);
  if (text.find("Non-2xx") != std::string::npos || text.find("Socket errors") != std::string::npos)
    std::fprintf(stderr, "wrk reported errors:\n%s\n", text.c_str());
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 2;
  const int connections = argc > 2 ? std::atoi(argv[2]) : 64;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 5;
  const int rounds = korvan::bench::at_least_min_rounds(argc > 4 ? std::atoi(argv[4]) : korvan::bench::kMinRounds);
  korvan::testing::TempDir dir;

  const int b1 = korvan::testing::free_port();
  const int b2 = korvan::testing::free_port();
  const int ref_port = korvan::testing::free_port();
  const std::string common = "pid {dir}/{name}.pid; error_log {dir}/{name}.err; events { worker_connections 4096; }\n";
  auto conf = [&](const std::string& name, const std::string& body) {
    std::string head = common;
    head = std::regex_replace(head, std::regex("\\{dir\\}"), dir.path().string());
    head = std::regex_replace(head, std::regex("\\{name\\}"), name);
    auto p = dir / (name + ".conf");
    write_file(p, head + body);
    return p.string();
  };
  const std::string temp_paths = "access_log off; client_body_temp_path " + dir.path().string() +
                                 "/cb; proxy_temp_path " + dir.path().string() + "/pt; fastcgi_temp_path " +
                                 dir.path().string() + "/ft; uwsgi_temp_path " + dir.path().string() +
                                 "/ut; scgi_temp_path " + dir.path().string() + "/st;\n";
  const auto backends_conf =
      conf("backends", "worker_processes 2;\nhttp { " + temp_paths + " keepalive_requests 1000000;\n" +
                           "server { listen 127.0.0.1:" + std::to_string(b1) + "; location / { return 200 \"hello from one\\n\"; } }\n" +
                           "server { listen 127.0.0.1:" + std::to_string(b2) + "; location / { return 200 \"hello from two\\n\"; } }\n}\n");
  const auto ref_conf = conf(
      "reference", "worker_processes " + std::to_string(threads) + ";\nhttp { " + temp_paths +
                       " keepalive_requests 1000000;\n upstream app { server 127.0.0.1:" + std::to_string(b1) +
                       "; server 127.0.0.1:" + std::to_string(b2) + "; keepalive 32; }\n" +
                       "server { listen 127.0.0.1:" + std::to_string(ref_port) +
                       "; location / { proxy_pass http://app; proxy_http_version 1.1; proxy_set_header Connection \"\";"
                       " proxy_set_header Host $host; proxy_set_header X-Real-IP $remote_addr;"
                       " proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;"
                       " proxy_set_header X-Forwarded-Proto $scheme; proxy_set_header X-Forwarded-Host $host;"
                       " proxy_set_header Via \"1.1 korvan-proxy\"; } }\n}\n");

  pid_t backends = start({"nginx", "-p", dir.path().string(), "-c", backends_conf, "-g", "daemon off;"});
  if (!wait_listening(b1) || !wait_listening(b2)) {
    std::fprintf(stderr, "backends did not start: %s\n", read_file(dir / "backends.err").c_str());
    stop(backends);
    return 1;
  }

  // Ours: one listener, one route, both backends, on `threads` event loops
  // (its worker threads); the runtime thread beside them only sets it up.
  auto rt = korvan::core::AsyncRuntime::create(1);
  if (!rt) return 1;
  auto router = std::make_shared<korvan::proxy::ProxyRouter>();
  korvan::proxy::ProxyConfig cfg;
  cfg.http_addr = SocketAddr(boost::asio::ip::make_address("127.0.0.1"), 0);
  cfg.event_loops = static_cast<unsigned>(threads);
  auto server = std::make_shared<korvan::proxy::ProxyServer>(cfg, router);
  if (auto err = server->bind()) {
    std::fprintf(stderr, "%s\n", err->text().c_str());
    return 1;
  }
  const auto our_port = server->route_port();
  (*rt)->block_on([](std::shared_ptr<korvan::proxy::ProxyRouter> router, std::uint16_t port, int b1,
                     int b2) -> korvan::core::Task<void> {
    korvan::proxy::Route r;
    r.service = "app";
    r.endpoint = "http";
    r.port = port;
    r.expose = korvan::spec::ExposeType::Public;
    co_await router->add_route(r);
    auto lb = co_await router->get_service("app", port);
    for (int p : {b1, b2})
      co_await lb->add_backend(korvan::proxy::Backend::make(
          SocketAddr(boost::asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(p))));
  }(router, our_port, b1, b2));
  korvan::core::spawn((*rt)->executor(),
                      [](std::shared_ptr<korvan::proxy::ProxyServer> s) -> korvan::core::Task<void> {
                        co_await s->run();
                      }(server),
                      "bench proxy");

  pid_t reference = start({"nginx", "-p", dir.path().string(), "-c", ref_conf, "-g", "daemon off;"});
  if (!wait_listening(ref_port)) {
    std::fprintf(stderr, "reference did not start: %s\n", read_file(dir / "reference.err").c_str());
    stop(backends);
    return 1;
  }

  const int wrk_threads = 2;
  const std::string load_before = korvan::bench::load_average();
  // Warm-up of both, then alternating rounds.
  // Requests served by each side over the whole run, warm-up included: what
  // a system-call count taken over the run (perf stat -p) is divided by.
  double our_total = run_wrk(our_port, wrk_threads, connections, 1, dir.path()).requests;
  double ref_total = run_wrk(ref_port, wrk_threads, connections, 1, dir.path()).requests;
  std::vector<double> our_rps, our_p99, our_cpu, ref_rps, ref_p99, ref_cpu;
  for (int round = 0; round < rounds; ++round) {
    const double c0 = self_cpu();
    auto o = run_wrk(our_port, wrk_threads, connections, seconds, dir.path());
    const double c1 = self_cpu();
    const double r0 = tree_cpu(reference);
    auto t = run_wrk(ref_port, wrk_threads, connections, seconds, dir.path());
    const double r1 = tree_cpu(reference);
    const double o_us = o.requests > 0 ? (c1 - c0) / o.requests * 1e6 : 0;
    const double t_us = t.requests > 0 ? (r1 - r0) / t.requests * 1e6 : 0;
    std::printf("round %d: korvan %.0f req/s p99 %.2f ms cpu %.1f us/req | nginx %.0f req/s p99 %.2f ms cpu %.1f us/req\n",
                round + 1, o.rps, o.p99_ms, o_us, t.rps, t.p99_ms, t_us);
    our_total += o.requests;
    ref_total += t.requests;
    our_rps.push_back(o.rps);
    our_p99.push_back(o.p99_ms);
    our_cpu.push_back(o_us);
    ref_rps.push_back(t.rps);
    ref_p99.push_back(t.p99_ms);
    ref_cpu.push_back(t_us);
  }
  using korvan::bench::median;
  const double ours_rps = median(our_rps), theirs_rps = median(ref_rps);
  const double ours_p99 = median(our_p99), theirs_p99 = median(ref_p99);
  std::printf("proxy %d threads, wrk -t%d -c%d -d%ds, two backends, medians of %d alternating rounds\n", threads,
              wrk_threads, connections, seconds, rounds);
  std::printf("  load average before %s, after %s\n", load_before.c_str(),
              korvan::bench::load_average().c_str());
  std::printf("  requests/s   ours %10.0f   nginx %10.0f   ratio %.2fx (ours/nginx, goal >= 1.0)\n", ours_rps,
              theirs_rps, theirs_rps > 0 ? ours_rps / theirs_rps : 0.0);
  std::printf("  p99 latency  ours %8.2f ms   nginx %8.2f ms   ratio %.2fx (ours/nginx, goal <= 1.2)\n", ours_p99,
              theirs_p99, theirs_p99 > 0 ? ours_p99 / theirs_p99 : 0.0);
  const double ours_cpu = median(our_cpu), theirs_cpu = median(ref_cpu);
  std::printf("  CPU/request  ours %8.1f us   nginx %8.1f us   ratio %.2fx (ours/nginx, goal <= 1.0)\n", ours_cpu,
              theirs_cpu, theirs_cpu > 0 ? ours_cpu / theirs_cpu : 0.0);
  std::printf("  requests served over the run, warm-up included: ours %.0f, nginx %.0f\n", our_total, ref_total);
  std::fflush(stdout);

  server->shutdown();
  stop(reference);
  stop(backends);
  return 0;
}
