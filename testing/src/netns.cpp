#include "testing/src/netns.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/stat.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace korvan::testing {

namespace {

ino_t netns_inode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// Processes other than this one whose network namespace has inode `ns`.
std::vector<pid_t> processes_in_netns(ino_t ns) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (struct dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid == ::getpid()) continue;
    if (netns_inode("/proc/" + std::string(e->d_name) + "/ns/net") == ns) found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return found;
}

}  // namespace

PrivateNetns::PrivateNetns() {
  original_ = core::UniqueFd(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  if (!original_.valid()) return;
  if (::unshare(CLONE_NEWNET) != 0) return;
  core::ProcessOptions lo;
  lo.argv = {"ip", "link", "set", "lo", "up"};
  auto out = core::run_process_sync(lo);
  ok_ = out && out->success();
}

PrivateNetns::~PrivateNetns() {
  if (!original_.valid()) return;
  // What a test's processes left running here (wireguard-go after a deploy
  // that died before its teardown) would keep the namespace and its
  // interfaces alive for good: they end with the test. The test's own checks
  // have already seen them.
  if (ok_) {
    const ino_t ours = netns_inode("/proc/thread-self/ns/net");
    for (pid_t pid : processes_in_netns(ours)) ::kill(pid, SIGKILL);
    // Room for a loaded machine, where a process in an uninterruptible wait
    // takes its SIGKILL late.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!processes_in_netns(ours).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  (void)::setns(original_.get(), CLONE_NEWNET);
}

core::Result<NetnsProcess> NetnsProcess::start() {
  core::ProcessOptions opts;
  opts.argv = {"unshare", "--net", "--", "sleep", "600"};
  opts.out = core::Stdio::null();
  opts.err = core::Stdio::null();
  auto child = core::ChildProcess::spawn(opts);
  if (!child) return std::move(child).error();
  // `unshare` makes the namespace and then becomes `sleep` in the same
  // process: ready once its namespace is no longer ours.
  const ino_t ours = netns_inode("/proc/thread-self/ns/net");
  const std::string theirs = "/proc/" + std::to_string(child->pid()) + "/ns/net";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (true) {
    const ino_t ino = netns_inode(theirs);
    if (ino != 0 && ino != ours) break;
    if (std::chrono::steady_clock::now() > deadline) return core::Error::make("unshare did not make a namespace");
    std::this_thread::yield();
  }
  return NetnsProcess(std::move(*child));
}

bool join_netns_of(pid_t pid, std::string& error) {
  const std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid() || ::setns(fd.get(), CLONE_NEWNET) != 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace korvan::testing

namespace korvan::testing {

namespace {

// Header: id, RD, one question; then the name's labels, type A, class IN.
std::vector<std::uint8_t> query_a(const std::string& name) {
  std::vector<std::uint8_t> q = {0x4b, 0x56, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<std::uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start), name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

std::optional<DnsAnswer> read_answer(const std::vector<std::uint8_t>& q, const std::vector<std::uint8_t>& r) {
  if (r.size() < 12 || r[0] != q[0] || r[1] != q[1]) return std::nullopt;
  DnsAnswer out;
  out.rcode = r[3] & 0x0F;
  const unsigned answers = (r[6] << 8) | r[7];
  // Skip the question (echoed as sent), then read each answer record.
  std::size_t at = q.size();
  auto skip_name = [&] {
    while (at < r.size()) {
      const std::uint8_t l = r[at];
      if ((l & 0xC0) == 0xC0) {
        at += 2;
        return true;
      }
      at += 1 + l;
      if (l == 0) return true;
    }
    return false;
  };
  for (unsigned i = 0; i < answers; ++i) {
    if (!skip_name() || at + 10 > r.size()) break;
    const unsigned type = (r[at] << 8) | r[at + 1];
    const unsigned len = (r[at + 8] << 8) | r[at + 9];
    at += 10;
    if (at + len > r.size()) break;
    if (type == 1 && len == 4)
      out.addresses.push_back(std::to_string(r[at]) + "." + std::to_string(r[at + 1]) + "." +
                              std::to_string(r[at + 2]) + "." + std::to_string(r[at + 3]));
    at += len;
  }
  std::sort(out.addresses.begin(), out.addresses.end());
  return out;
}

std::optional<sockaddr_in> ipv4_endpoint(const std::string& ip, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) return std::nullopt;
  return sa;
}

}  // namespace

std::optional<DnsAnswer> dns_query_a(const std::string& server, std::uint16_t port, const std::string& name) {
  const auto q = query_a(name);
  core::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::nullopt;
  timeval tv{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto sa = ipv4_endpoint(server, port);
  if (!sa) return std::nullopt;
  if (::sendto(fd.get(), q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&*sa), sizeof *sa) < 0) return std::nullopt;
  std::vector<std::uint8_t> r(65536);
  const ssize_t n = ::recv(fd.get(), r.data(), r.size(), 0);
  if (n < 0) return std::nullopt;
  r.resize(static_cast<std::size_t>(n));
  return read_answer(q, r);
}

std::optional<DnsAnswer> dns_query_a_tcp(const std::string& server, std::uint16_t port, const std::string& name,
                                         const std::string& from) {
  const auto q = query_a(name);
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::nullopt;
  timeval tv{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (!from.empty()) {
    auto local = ipv4_endpoint(from, 0);
    if (!local || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&*local), sizeof *local) != 0) return std::nullopt;
  }
  auto sa = ipv4_endpoint(server, port);
  if (!sa || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&*sa), sizeof *sa) != 0) return std::nullopt;
  std::vector<std::uint8_t> framed = {static_cast<std::uint8_t>(q.size() >> 8), static_cast<std::uint8_t>(q.size())};
  framed.insert(framed.end(), q.begin(), q.end());
  if (::send(fd.get(), framed.data(), framed.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(framed.size()))
    return std::nullopt;
  auto read_exact = [&](std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      const ssize_t got = ::recv(fd.get(), p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  };
  std::uint8_t prefix[2];
  if (!read_exact(prefix, 2)) return std::nullopt;
  std::vector<std::uint8_t> r(static_cast<std::size_t>((prefix[0] << 8) | prefix[1]));
  if (!read_exact(r.data(), r.size())) return std::nullopt;
  return read_answer(q, r);
}

}  // namespace korvan::testing
