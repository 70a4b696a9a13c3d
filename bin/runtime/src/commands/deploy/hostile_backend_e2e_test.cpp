// A replica that misbehaves towards the proxy, through `korvan deploy` as a
// user runs it: real runc containers of the busybox test image plus a shell
// script served per connection by busybox nc, all inside a network namespace
// of the test's own, stopped with Ctrl+C. The replica answers late, floods
// interim answers and drips its body; the proxy's clients must see none of
// another client's bytes, get an answer for every request, and receive what
// the replica sends as it arrives.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/src/process.hpp"
#include "testing/src/netns.hpp"
#include "testing/src/oci_image.hpp"
#include "testing/src/registry_fixture.hpp"
#include "testing/src/deploy_e2e.hpp"
#include "testing/src/support.hpp"
#include "testing/src/test_process.hpp"

namespace korvan::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Serves one kept-alive connection on standard input and output (busybox nc
// -ll -e runs it per connection). Paths:
//   /id/X       "X"
//   /extralate  "hello", then 30 ms later a second answer nobody asked for
//   /flood      "100 Continue" heads without end
//   /drip       a body of 4 bytes, one a second
constexpr const char* kHostileScript = R"(#!/bin/sh
cr=$(printf '\r')
while read -r method target version; do
  while read -r line; do
    line=${line%"$cr"}
    [ -z "$line" ] && break
  done
  case $target in
    /id/*)
      id=${target#/id/}
      printf 'HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s' ${#id} "$id" ;;
    /extralate)
      printf 'HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello'
      sleep 0.03
      printf 'HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nPOISON' ;;
    /flood)
      while printf 'HTTP/1.1 100 Continue\r\n\r\n'; do :; done
      exit 0 ;;
    /drip)
      printf 'HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n'
      for b in a b c d; do sleep 1; printf %s "$b"; done ;;
    *)
      printf 'HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n' ;;
  esac
done
)";

// The busybox test image with the script on top, pushed to the registry.
std::string push_hostile_image(const testing::RegistryFixture& registry, const fs::path& work) {
  const fs::path lower = work / "hostile-busybox";
  const fs::path upper = work / "hostile-extra";
  fs::create_directories(lower / "bin");
  fs::create_directories(lower / "tmp");
  fs::create_directories(upper / "srv");
  fs::copy_file(*testing::busybox_binary(), lower / "bin" / "busybox");
  fs::permissions(lower / "bin" / "busybox", fs::perms(0755));
  for (const char* applet : {"sh", "nc", "sleep", "printf"}) fs::create_symlink("busybox", lower / "bin" / applet);
  testing::write_file(upper / "srv" / "hostile.sh", kHostileScript);
  fs::permissions(upper / "srv" / "hostile.sh", fs::perms(0755));
  testing::OciLayoutBuilder builder(work / "hostile-layout");
  const auto a = builder.add_layer_from_dir(lower);
  const auto b = builder.add_layer_from_dir(upper);
  testing::OciImageConfig config;
  config.cmd = {"/bin/sh"};
  config.env = {"PATH=/bin"};
  builder.tag("hostile", builder.add_image({a, b}, config));
  registry.push(builder.dir(), "hostile", "korvan/hostile:1");
  return registry.host() + "/korvan/hostile:1";
}

// A blocking client connection to 127.0.0.1:port whose reads and writes give
// up after `limit`.
class Client {
 public:
  Client(int port, std::chrono::seconds limit) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool ok() const { return ok_; }

  bool send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const auto n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // One response: its status line, and its Content-Length body; an empty
  // status when the connection ended or a read timed out first.
  struct Response {
    std::string status;
    std::string body;
  };
  Response read_response() {
    Response r;
    std::size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return r;
    const std::string head = in_.substr(0, end);
    in_.erase(0, end + 4);
    std::size_t length = 0;
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
      length = std::stoul(lower.substr(at + 17));
    while (in_.size() < length)
      if (!fill()) return r;
    r.status = head.substr(0, head.find("\r\n"));
    r.body = in_.substr(0, length);
    in_.erase(0, length);
    return r;
  }
  // Everything until the peer closes (or a read times out).
  std::string read_to_end() {
    while (fill()) {
    }
    std::string out;
    out.swap(in_);
    return out;
  }

 private:
  bool fill() {
    char buf[4096];
    const auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  bool ok_ = false;
  std::string in_;
};

std::string get(const std::string& path, bool close = false) {
  return "GET " + path + " HTTP/1.1\r\nHost: app\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n";
}

// CPU ticks (user and system) used so far by process `pid`.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(all.substr(close + 2));
  std::string f;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i)
    if (i == 14 || i == 15) ticks += std::stol(f);
  return ticks;
}

class HostileBackendEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto missing = testing::missing_for_deploy();
    KORVAN_REQUIRE(!missing, *missing);
    netns_.emplace();
    KORVAN_REQUIRE(netns_->ok(), "a network namespace of the test's own");
    registry_ = testing::RegistryFixture::start();
    image_ = push_hostile_image(*registry_, dir_.path());
  }

  void TearDown() override {
    if (deploy_) deploy_->stop();
    registry_.reset();
    netns_.reset();
  }

  fs::path state() const { return dir_ / "state"; }

  std::vector<std::string> containers() const { return testing::runc_container_names(state()); }

  std::optional<testing::PrivateNetns> netns_;
  testing::TempDir dir_;
  std::unique_ptr<testing::RegistryFixture> registry_;
  std::string image_;
  std::unique_ptr<testing::TestProcess> deploy_;
};

TEST_F(HostileBackendEndToEnd, AHostileReplicaReachesOnlyTheClientThatAsked) {
  const int port = testing::free_port();
  const std::string p = std::to_string(port);
  const std::string deployment = "hb" + std::to_string(::getpid() % 100000);
  const std::string spec = "version: v1\ndeployment: " + deployment + "\napi: {enabled: false}\nservices:\n"
                           "  hostile:\n    image: {name: \"" + image_ + "\"}\n"
                           "    command: {args: [/bin/sh, -c, \"trap 'exit 0' TERM; nc -ll -p " + p +
                           " -e /srv/hostile.sh & wait\"]}\n"
                           "    endpoints:\n      - {name: http, protocol: http, port: " + p +
                           ", path: /, expose: public}\n"
                           "    scale: {mode: fixed, replicas: 1}\n";
  const fs::path file = dir_ / "hostile.korvan.yml";
  testing::write_file(file, spec);
  auto env = testing::korvan_dirs_env(dir_.path());
  // A short silence limit, so that a body dripping a byte a second outlasts
  // it without the test taking half a minute.
  env.push_back("KORVAN_PROXY_BACKEND_TIMEOUT=2s");
  deploy_ = testing::TestProcess::start({testing::korvan_binary().string(), "--runtime", "oci", "--state-dir",
                                         state().string(), "--no-tui", "deploy", file.string()},
                                        env, dir_ / "hostile.log");
  // The replica answers through the proxy.
  ASSERT_TRUE(testing::wait_until(
      [&] {
        if (!deploy_->running()) return true;
        Client c(port, 5s);
        return c.ok() && c.send(get("/id/ready", true)) && c.read_response().body == "ready";
      },
      300s, 500ms))
      << deploy_->log();
  ASSERT_TRUE(deploy_->running()) << deploy_->log();

  // Four clients ask for the late double answer while sixteen kept-alive
  // clients ask the same replica for echoes of their own ids, round after
  // round: no echo carries another client's id or the unasked bytes.
  {
    constexpr int kEchoClients = 16;
    constexpr int kRounds = 60;
    std::atomic<bool> echoing{true};
    std::mutex mu;
    std::vector<std::string> wrong;
    int answered = 0;
    std::atomic<int> late_answers{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&] {
        Client c(port, 20s);
        while (c.ok() && echoing.load()) {
          if (!c.send(get("/extralate")) || c.read_response().status.empty()) break;
          ++late_answers;
        }
      });
    std::vector<std::thread> echoers;
    for (int id = 0; id < kEchoClients; ++id)
      echoers.emplace_back([&, id] {
        Client c(port, 20s);
        for (int round = 0; round < kRounds; ++round) {
          const std::string want = "c" + std::to_string(id) + "r" + std::to_string(round);
          const auto r = c.ok() && c.send(get("/id/" + want)) ? c.read_response() : Client::Response{};
          std::lock_guard lock(mu);
          if (r.body == want) {
            ++answered;
            continue;
          }
          wrong.push_back("client " + std::to_string(id) + " asked " + want + ", got \"" + r.status + "\" " + r.body);
          if (r.status.empty()) return;
        }
      });
    for (auto& t : echoers) t.join();
    echoing.store(false);
    for (auto& t : threads) t.join();
    EXPECT_GT(late_answers.load(), 0);
    EXPECT_EQ(answered, kEchoClients * kRounds);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong answers, the first: " << wrong.front();
  }

  // An interim-answer flood: the client gets the proxy's error answer, and
  // the proxy does not keep burning CPU on the replica's flood.
  {
    std::vector<std::thread> flooded;
    std::mutex mu;
    std::vector<std::string> answers;
    for (int i = 0; i < 4; ++i)
      flooded.emplace_back([&] {
        Client c(port, 60s);
        const auto r = c.ok() && c.send(get("/flood")) ? c.read_response() : Client::Response{};
        std::lock_guard lock(mu);
        answers.push_back(r.status + " " + r.body);
      });
    for (auto& t : flooded) t.join();
    for (const auto& a : answers)
      EXPECT_EQ(a, "HTTP/1.1 502 Bad Gateway {\"error\": \"Backend request failed: the backend sent more than 32 "
                   "interim responses\"}");
  }

  // A body of 4 bytes dripping one a second outlasts the 2 s silence limit
  // and arrives whole. Over those 4 s korvan is all but idle: nothing of the
  // flood before keeps it busy.
  {
    const long before = cpu_ticks(deploy_->pid());
    const auto started = std::chrono::steady_clock::now();
    Client c(port, 20s);
    ASSERT_TRUE(c.ok() && c.send(get("/drip", true)));
    const std::string raw = c.read_to_end();
    const auto took = std::chrono::steady_clock::now() - started;
    const long used = cpu_ticks(deploy_->pid()) - before;
    EXPECT_EQ(raw.rfind("HTTP/1.1 200", 0), 0u) << raw;
    const auto at = raw.find("\r\n\r\n");
    ASSERT_NE(at, std::string::npos) << raw;
    EXPECT_EQ(raw.substr(at + 4), "abcd") << raw;
    EXPECT_GE(took, 3s) << "the body took less than the drip itself";
    EXPECT_LT(used, ::sysconf(_SC_CLK_TCK)) << "CPU ticks korvan used while the body dripped";
  }

  ASSERT_EQ(::kill(deploy_->pid(), SIGINT), 0);
  ASSERT_TRUE(testing::wait_until([&] { return !deploy_->running(); }, 120s)) << deploy_->log();
  EXPECT_NE(deploy_->log().find("Shutdown complete."), std::string::npos) << deploy_->log();
  EXPECT_TRUE(containers().empty()) << deploy_->log();
  auto links = testing::run_command({"ip", "-br", "link"});
  std::istringstream in(links.out);
  for (std::string line; std::getline(in, line);) EXPECT_EQ(line.rfind("lo ", 0), 0u) << "left behind: " << line;
}

}  // namespace
}  // namespace korvan::cli
