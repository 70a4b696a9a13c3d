#pragma once
// A private Docker daemon (Debian's dockerd) for tests that need a real
// Docker Engine: its own socket, data root, exec root and pidfile under a
// short temporary directory, vfs storage, no iptables rules, no IP forwarding
// change, and a bridge interface of its own (a unique name and a free
// 172.30.x.0/24 subnet) as its default "bridge" network, so daemons of tests
// running in parallel never share a bridge or a subnet. dockerd starts its own
// containerd. The fixture stops it by pid (and the containerd it started),
// removes the bridge and the directory.
//
// Starting takes a few seconds: tests of one binary share one daemon
// (`shared()`). The daemon, its bridge and its containers' interfaces live
// in the network namespace of the thread that starts it: a test that starts
// one inside its own namespace (testing/src/netns.hpp) keeps them there, and
// stops it before leaving the namespace.

#include <filesystem>
#include <memory>
#include <string>

#include "testing/src/test_process.hpp"

namespace korvan::testing {

class DockerdFixture {
 public:
  // True when dockerd, containerd, runc, ip and tar are installed.
  static bool available();
  // The daemon's default "bridge" network: a bridge of its own, as a stock
  // daemon gives every container an "eth0" on its docker0; or none
  // (`--bridge=none`), where containers have only their loopback.
  enum class Bridge { Own, None };
  // Starts a daemon and waits until it answers a ping; throws
  // std::runtime_error with the daemon's log when it does not come up.
  static std::unique_ptr<DockerdFixture> start(Bridge bridge = Bridge::Own);
  // One daemon per test process, started on first use and stopped at exit.
  static DockerdFixture& shared();
  ~DockerdFixture();
  DockerdFixture(const DockerdFixture&) = delete;
  DockerdFixture& operator=(const DockerdFixture&) = delete;

  const std::filesystem::path& socket() const { return socket_; }
  // "unix://<socket>", the DOCKER_HOST value of this daemon.
  std::string docker_host() const { return "unix://" + socket_.string(); }
  // The bridge's name; empty with Bridge::None.
  const std::string& bridge() const { return bridge_; }

  // Makes the busybox test image (a static busybox with its applet links,
  // Cmd ["/bin/sh"]) available as `reference` ("name:tag"), offline, by
  // importing a root file system. Idempotent. Throws on failure.
  void load_busybox(const std::string& reference);

  // Removes every container of the daemon (forced).
  void remove_all_containers();
  std::string log() const { return process_ ? process_->log() : ""; }

 private:
  DockerdFixture() = default;
  void stop();

  std::filesystem::path dir_;
  std::filesystem::path socket_;
  std::string bridge_;
  std::unique_ptr<TestProcess> process_;
};

// podman's Docker-compatible API service (`podman system service`) on a
// private socket, with its own storage root, run root and temporary directory
// (vfs storage, cgroupfs, runc). Its containers get explicit nofile and nproc
// limits within this machine's hard limits (podman's defaults exceed them,
// and root here may not raise them). Containers join podman's own network.
class PodmanFixture {
 public:
  // True when podman, runc and tar are installed.
  static bool available();
  static std::unique_ptr<PodmanFixture> start();
  static PodmanFixture& shared();
  ~PodmanFixture();
  PodmanFixture(const PodmanFixture&) = delete;
  PodmanFixture& operator=(const PodmanFixture&) = delete;

  const std::filesystem::path& socket() const { return socket_; }
  void load_busybox(const std::string& reference);
  void remove_all_containers();
  std::string log() const { return process_ ? process_->log() : ""; }

 private:
  PodmanFixture() = default;
  void stop();

  std::filesystem::path dir_;
  std::filesystem::path socket_;
  std::unique_ptr<TestProcess> process_;
};

// Sends one request to an Engine-compatible socket and returns the status and
// body; throws on a transport failure. For fixtures and tests.
struct EngineReply {
  int status = 0;
  std::string body;
};
EngineReply engine_request(const std::filesystem::path& socket, const std::string& method, const std::string& target,
                           const std::string& body = "", const std::string& content_type = "application/json");

}  // namespace korvan::testing
