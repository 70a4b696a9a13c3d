// The proxy under descriptor exhaustion, in a child process whose soft
// descriptor limit is low: the child is this test binary, run with only the
// server case selected and KORVAN_PROXY_LIMIT_CHILD set.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <fstream>
#include <iostream>
#include <sstream>

#include "core/src/process.hpp"
#include "proxy/src/server.hpp"
#include "spec/src/enums.hpp"
#include "proxy/testing/http_peers.hpp"
#include "testing/src/support.hpp"

namespace korvan::proxy {
namespace {

namespace asio = boost::asio;

constexpr const char* kChildEnv = "KORVAN_PROXY_LIMIT_CHILD";
constexpr rlim_t kChildLimit = 256;
constexpr int kHalfOpen = 2000;

asio::awaitable<void> run_server(std::shared_ptr<ProxyServer> s) { co_await s->run(); }

// Runs only as the child: a proxy and its backend under a soft limit of 256
// descriptors. Prints the proxy's port, then serves until its input closes.
TEST(ProxyDescriptorLimit, DISABLED_ChildServer) {
  if (!std::getenv(kChildEnv)) GTEST_SKIP();
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  rl.rlim_cur = kChildLimit;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
  auto rt = core::AsyncRuntime::create(2);
  ASSERT_TRUE(rt.has_value());
  auto router = std::make_shared<ProxyRouter>();
  auto backend = testing::TestBackend::start((*rt)->executor(), "limited");
  ASSERT_TRUE(backend != nullptr);
  ProxyConfig cfg;
  cfg.http_addr = core::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
  auto server = std::make_shared<ProxyServer>(cfg, router);
  ASSERT_FALSE(server->bind().has_value());
  (*rt)->block_on([](ProxyRouterSharedPtr router, core::SocketAddr be, std::uint16_t port) -> core::Task<void> {
    Route r;
    r.service = "limited";
    r.path = "/";
    r.port = port;
    r.expose = spec::ExposeType::Public;
    co_await router->add_route(r);
    auto lb = co_await router->get_service("limited", port);
    co_await lb->add_backend(Backend::make(be));
  }(router, backend->addr(), server->route_port()));
  core::spawn((*rt)->executor(), run_server(server), "limited proxy");
  std::cout << server->local_addrs().front().port << std::endl;
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  std::_Exit(0);
}

long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(all.substr(all.rfind(')') + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) stime = std::stol(f);
  }
  return utime + stime;
}

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes or `limit_ms` passes without data.
std::string read_all(int fd, int limit_ms) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, limit_ms) <= 0) break;
    const auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(ProxyDescriptorLimit, AnswersWhileThousandsOfSilentConnectionsAreOpen) {
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_max < kHalfOpen + 200) GTEST_SKIP() << "the hard descriptor limit is below " << kHalfOpen + 200;
  rl.rlim_cur = rl.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);

  korvan::testing::TempDir dir;
  const auto log_path = dir / "child.log";
  core::UniqueFd log(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(log.valid());
  core::ProcessOptions opts;
  opts.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
               "--gtest_filter=ProxyDescriptorLimit.DISABLED_ChildServer", "--gtest_also_run_disabled_tests"};
  opts.env = {std::string(kChildEnv) + "=1"};
  opts.in = core::Stdio::pipe();
  opts.out = core::Stdio::pipe();
  opts.err = core::Stdio::from_fd(log.get());
  auto child = core::ChildProcess::spawn(opts);
  ASSERT_TRUE(child.has_value());
  auto child_in = child->take_stdin_fd();
  auto child_out = child->take_stdout_fd();

  // The child's output: gtest's banner, then the port on a line of its own.
  std::uint16_t port = 0;
  {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (port == 0 && std::chrono::steady_clock::now() < deadline) {
      char buf[512];
      pollfd p{child_out.get(), POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      const auto n = ::read(child_out.get(), buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      std::istringstream lines(text);
      std::string line;
      while (std::getline(lines, line))
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) port = std::stoi(line);
    }
    ASSERT_NE(port, 0) << text;
  }

  std::vector<core::UniqueFd> silent;
  for (int i = 0; i < kHalfOpen; ++i) {
    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
    silent.emplace_back(fd);
  }

  // A normal request is answered meanwhile.
  int fd = connect_loopback(port);
  ASSERT_GE(fd, 0);
  core::UniqueFd normal(fd);
  const std::string get = "GET /normal HTTP/1.1\r\nHost: app\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(normal.get(), get.data(), get.size()), static_cast<ssize_t>(get.size()));
  const std::string answer = read_all(normal.get(), 60000);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_NE(answer.find("limited\nGET /normal"), std::string::npos) << answer;

  // With the silent connections still open the child does not spin: over
  // three seconds it uses well under one second of CPU.
  const long before = cpu_ticks(child->pid());
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long used = cpu_ticks(child->pid()) - before;
  EXPECT_LT(used, ::sysconf(_SC_CLK_TCK)) << "CPU ticks used while idle";

  silent.clear();
  child_in.reset();
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  std::ifstream in(log_path);
  std::string line;
  int accept_warnings = 0;
  while (std::getline(in, line))
    if (line.find("Failed to accept connection") != std::string::npos ||
        line.find("Connection limit reached") != std::string::npos)
      ++accept_warnings;
  EXPECT_LE(accept_warnings, 4) << "the accept loop warned on every attempt";
}

}  // namespace
}  // namespace korvan::proxy
