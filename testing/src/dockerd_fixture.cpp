#include "testing/src/dockerd_fixture.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "core/src/http_client.hpp"
#include "testing/src/oci_image.hpp"
#include "testing/src/support.hpp"

namespace fs = std::filesystem;

namespace korvan::testing {

namespace {

std::string must_run(const std::vector<std::string>& argv) {
  auto r = run_command(argv);
  if (r.exit_code != 0) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    throw std::runtime_error("failed to run " + line + ": " + r.err);
  }
  return r.out;
}

// A third octet for 172.30.x.0/24 that no route of the host uses yet.
int free_subnet_octet() {
  std::string routes = run_command({"ip", "-4", "route", "show", "table", "all"}).out;
  const int start = static_cast<int>(::getpid() % 200) + 20;
  for (int i = 0; i < 200; ++i) {
    int octet = 20 + (start - 20 + i) % 230;
    if (routes.find("172.30." + std::to_string(octet) + ".") == std::string::npos) return octet;
  }
  throw std::runtime_error("no free 172.30.x.0/24 subnet for a test bridge");
}

std::string short_hex(unsigned long v) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i, v >>= 4) out += hex[v & 15];
  return out;
}

// The mounts below `dir` (deepest first), so nothing mounted is left when
// the directory goes.
std::vector<std::string> mounts_below(const fs::path& dir) {
  std::ifstream in("/proc/self/mounts");
  std::vector<std::string> out;
  std::string line;
  const std::string prefix = dir.string() + "/";
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string source, target;
    fields >> source >> target;
    if (target.rfind(prefix, 0) == 0) out.push_back(target);
  }
  std::sort(out.rbegin(), out.rend());
  return out;
}

}  // namespace

EngineReply engine_request(const fs::path& socket, const std::string& method, const std::string& target,
                           const std::string& body, const std::string& content_type) {
  core::HttpRequest req;
  req.method = method;
  req.url = "http://docker" + target;
  req.unix_socket = socket.string();
  req.body = body;
  if (!body.empty()) req.headers.add("Content-Type", content_type);
  req.connect_timeout = std::chrono::seconds(5);
  req.read_timeout = std::chrono::seconds(120);
  auto client = core::make_http_client();
  auto resp = core::block_on(client->request(std::move(req)));
  if (!resp) throw std::runtime_error("engine request " + method + " " + target + " failed: " + resp.error().flat());
  return {resp->status, std::move(resp->body)};
}

namespace {

// Imports the busybox root file system as `reference` (offline), unless the
// engine has it already.
void import_busybox(const fs::path& socket, const fs::path& scratch, const std::string& reference) {
  if (engine_request(socket, "GET", "/images/" + reference + "/json").status == 200) return;
  auto busybox = busybox_binary();
  if (!busybox) throw std::runtime_error("busybox-static is not installed");
  const fs::path root = scratch / "busybox-rootfs";
  fs::remove_all(root);
  fs::create_directories(root / "bin");
  fs::create_directories(root / "tmp");
  fs::copy_file(*busybox, root / "bin" / "busybox");
  fs::permissions(root / "bin" / "busybox", fs::perms(0755));
  for (const char* applet : {"sh", "sleep", "echo", "cat", "true", "false", "ls", "printf", "env", "wc", "nc", "httpd",
                             "yes", "head", "kill", "pwd", "id", "hostname", "ip", "ifconfig", "wget", "mkdir", "cut",
                             "nslookup", "grep", "seq"})
    fs::create_symlink("busybox", root / "bin" / applet);
  const fs::path tar = scratch / "busybox.tar";
  must_run({"tar", "-C", root.string(), "--owner=0", "--group=0", "-cf", tar.string(), "."});
  const std::string body = read_file(tar);
  auto colon = reference.rfind(':');
  const std::string repo = reference.substr(0, colon);
  const std::string tag = colon == std::string::npos ? "latest" : reference.substr(colon + 1);
  // changes=CMD ["/bin/sh"]
  auto reply = engine_request(socket, "POST",
                              "/images/create?fromSrc=-&repo=" + repo + "&tag=" + tag +
                                  "&changes=CMD%20%5B%22%2Fbin%2Fsh%22%5D",
                              body, "application/x-tar");
  if (reply.status != 200 || reply.body.find("error") != std::string::npos)
    throw std::runtime_error("importing busybox failed: " + std::to_string(reply.status) + " " + reply.body);
}

void remove_containers(const fs::path& socket) {
  auto list = engine_request(socket, "GET", "/containers/json?all=true");
  // Ids are 64 hex digits after "\"Id\":\"".
  std::size_t pos = 0;
  while ((pos = list.body.find("\"Id\":\"", pos)) != std::string::npos) {
    pos += 6;
    std::string id = list.body.substr(pos, 64);
    engine_request(socket, "DELETE", "/containers/" + id + "?force=true");
  }
}

// Waits until the engine on `socket` answers a ping (or its process ends).
bool wait_for_engine(TestProcess& process, const fs::path& socket) {
  return wait_until(
             [&] {
               if (!process.running()) return true;
               if (!fs::exists(socket)) return false;
               try {
                 return engine_request(socket, "GET", "/_ping").status == 200;
               } catch (const std::exception&) {
                 return false;
               }
             },
             std::chrono::seconds(60), std::chrono::milliseconds(50)) &&
         process.running();
}

// Processes the engine left behind (podman's exec monitors outlive their
// container; a killed dockerd leaves its shims): every process whose command
// line names this fixture's own directory is ours. Killed by pid.
void kill_processes_under(const fs::path& dir) {
  const std::string needle = dir.string() + "/";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends meanwhile fails the read ("No such process").
    const std::string cmdline = read_file(entry.path() / "cmdline");
    if (cmdline.find(needle) == std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid != ::getpid()) ::kill(pid, SIGKILL);
  }
}

void remove_tree(const fs::path& dir) {
  kill_processes_under(dir);
  for (const auto& m : mounts_below(dir)) run_command({"umount", "-l", m});
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

bool DockerdFixture::available() {
  for (const char* p : {"dockerd", "containerd", "runc", "ip", "tar"})
    if (!have_program(p)) return false;
  return busybox_binary().has_value();
}

std::unique_ptr<DockerdFixture> DockerdFixture::start(Bridge bridge) {
  std::unique_ptr<DockerdFixture> f(new DockerdFixture());
  // Short: containerd's sockets live under the exec root, and a Unix socket
  // path holds at most 107 bytes.
  char tmpl[] = "/tmp/kd.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  f->dir_ = tmpl;
  f->socket_ = f->dir_ / "docker.sock";
  write_file(f->dir_ / "daemon.json", "{}\n");

  if (bridge == Bridge::Own) {
    static std::atomic<unsigned> counter{0};
    f->bridge_ = "kd" + short_hex(static_cast<unsigned long>(::getpid()) * 64 + counter++);
    const int octet = free_subnet_octet();
    must_run({"ip", "link", "add", f->bridge_, "type", "bridge"});
    must_run({"ip", "addr", "add", "172.30." + std::to_string(octet) + ".1/24", "dev", f->bridge_});
    must_run({"ip", "link", "set", f->bridge_, "up"});
  }

  const fs::path d = f->dir_;
  f->process_ = TestProcess::start(
      {"dockerd", "--host", f->docker_host(), "--config-file", (d / "daemon.json").string(), "--data-root",
       (d / "data").string(), "--exec-root", (d / "exec").string(), "--pidfile", (d / "dockerd.pid").string(),
       "--storage-driver=vfs", "--iptables=false", "--ip-forward=false", "--ip-masq=false",
       "--userland-proxy=false", "--bridge=" + (f->bridge_.empty() ? std::string("none") : f->bridge_)},
      {}, d / "dockerd.log");
  const bool up = wait_for_engine(*f->process_, f->socket_);
  if (!up)
    throw std::runtime_error("dockerd did not come up:\n" + f->log());
  return f;
}

DockerdFixture& DockerdFixture::shared() {
  static std::unique_ptr<DockerdFixture> fixture;
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (!fixture) fixture = start();
  return *fixture;
}

void DockerdFixture::load_busybox(const std::string& reference) { import_busybox(socket_, dir_, reference); }

void DockerdFixture::remove_all_containers() { remove_containers(socket_); }

void DockerdFixture::stop() {
  if (process_ && process_->running()) {
    try {
      remove_all_containers();
    } catch (const std::exception&) {
    }
  }
  if (process_) process_->stop();
  // dockerd stops the containerd it started; if dockerd had to be killed,
  // that containerd is still ours to stop.
  std::ifstream pid_file(dir_ / "exec" / "containerd" / "containerd.pid");
  pid_t containerd = 0;
  if (pid_file >> containerd && containerd > 0 && ::kill(containerd, 0) == 0) {
    ::kill(containerd, SIGTERM);
    wait_until([&] { return ::kill(containerd, 0) != 0; }, std::chrono::seconds(10));
  }
  if (!bridge_.empty()) run_command({"ip", "link", "del", bridge_});
  remove_tree(dir_);
}

DockerdFixture::~DockerdFixture() { stop(); }

bool PodmanFixture::available() {
  for (const char* p : {"podman", "runc", "tar"})
    if (!have_program(p)) return false;
  return busybox_binary().has_value();
}

std::unique_ptr<PodmanFixture> PodmanFixture::start() {
  std::unique_ptr<PodmanFixture> f(new PodmanFixture());
  char tmpl[] = "/tmp/kp.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  f->dir_ = tmpl;
  f->socket_ = f->dir_ / "podman.sock";
  const fs::path d = f->dir_;
  write_file(d / "containers.conf", "[containers]\ndefault_ulimits = [\"nofile=1024:1024\", \"nproc=4096:4096\"]\n");
  fs::create_directories(d / "tmp");
  f->process_ = TestProcess::start(
      {"podman", "--root", (d / "root").string(), "--runroot", (d / "run").string(), "--tmpdir", (d / "tmp").string(),
       "--storage-driver", "vfs", "--cgroup-manager", "cgroupfs", "--events-backend", "file", "--runtime", "runc",
       "system", "service", "--time=0", "unix://" + f->socket_.string()},
      // Its API writes an uploaded image to a temporary file it does not
      // always remove: in the fixture's directory it goes with the fixture.
      {"CONTAINERS_CONF=" + (d / "containers.conf").string(), "TMPDIR=" + (d / "tmp").string()}, d / "podman.log");
  if (!wait_for_engine(*f->process_, f->socket_))
    throw std::runtime_error("podman system service did not come up:\n" + f->log());
  return f;
}

PodmanFixture& PodmanFixture::shared() {
  static std::unique_ptr<PodmanFixture> fixture;
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (!fixture) fixture = start();
  return *fixture;
}

void PodmanFixture::load_busybox(const std::string& reference) { import_busybox(socket_, dir_, reference); }

void PodmanFixture::remove_all_containers() { remove_containers(socket_); }

void PodmanFixture::stop() {
  if (process_ && process_->running()) {
    try {
      remove_all_containers();
    } catch (const std::exception&) {
    }
  }
  if (process_) process_->stop();
  remove_tree(dir_);
}

PodmanFixture::~PodmanFixture() { stop(); }

}  // namespace korvan::testing
