#pragma once
// Test doubles for the service manager's tests: a Runtime that records every
// call it forwards to the real MockRuntime and fails where a test says, an
// overlay manager that hands out addresses, and a DNS zone that refuses
// chosen names. Included by *_test.cpp only.

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/src/mock_runtime.hpp"
#include "core/src/async_semaphore.hpp"
#include "agent/src/overlay_manager.hpp"
#include "overlay/src/dns.hpp"
#include "spec/src/types.hpp"

namespace korvan::agent::fakes {

class RecordingRuntime final : public Runtime {
 public:
  // Faults, by the operation and the replica number they hit.
  struct Faults {
    bool pull = false;
    std::set<std::uint32_t> create, start, stop, remove, ip_query;
    bool no_pid = false;
    // Added to the last byte of every address handed out: a re-created
    // replica then comes back under a new address.
    unsigned char ip_shift = 0;
    bool no_ip = false;
  };

  // Holds the creation of `service`'s containers: each creation signals
  // `entered`, then waits for a permit of `release`.
  struct CreateGate {
    std::string service;
    core::AsyncSemaphore entered{0};
    core::AsyncSemaphore release{0};
  };

  Faults faults;
  MockRuntime inner;
  std::shared_ptr<CreateGate> create_gate;

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void clear_calls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  std::size_t count(const std::string& prefix) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& c : calls_)
      if (c.rfind(prefix, 0) == 0) ++n;
    return n;
  }

  // Runtime
  core::Task<core::Status> pull_image_with_policy(const std::string& image,
                                                  spec::PullPolicy policy) override {
    note("pull " + image);
    if (faults.pull) co_return agent_error::internal("registry unreachable");
    co_return co_await inner.pull_image_with_policy(image, policy);
  }
  core::Task<core::Status> create_container(const ContainerId& id, const spec::ServiceSpec& spec) override {
    note("create " + id.to_string());
    if (auto gate = create_gate; gate && gate->service == id.service) {
      gate->entered.add_permits(1);
      auto permit = co_await gate->release.acquire();
    }
    if (faults.create.contains(id.replica)) co_return agent_error::internal("no space left");
    co_return co_await inner.create_container(id, spec);
  }
  core::Task<core::Status> start_container(const ContainerId& id) override {
    note("start " + id.to_string());
    if (faults.start.contains(id.replica)) co_return agent_error::internal("exec format error");
    co_return co_await inner.start_container(id);
  }
  core::Task<core::Status> stop_container(const ContainerId& id, core::Duration timeout) override {
    note("stop " + id.to_string() + " " + core::debug_duration(timeout));
    if (faults.stop.contains(id.replica)) co_return agent_error::internal("stop refused");
    co_return co_await inner.stop_container(id, timeout);
  }
  // One after another in the order given, so the calls show every stop of a
  // batch coming before any of its removals.
  core::Task<std::vector<core::Status>> stop_containers(const std::vector<ContainerId>& ids,
                                                        core::Duration timeout) override {
    std::vector<core::Status> out;
    for (const auto& id : ids) out.push_back(co_await stop_container(id, timeout));
    co_return out;
  }
  // Replicas whose data was removed, in order (apart from `calls`, whose
  // exact sequences other tests compare).
  std::vector<std::string> data_removed() const {
    std::lock_guard lock(mu_);
    return data_removed_;
  }
  core::Task<core::Status> remove_replica_data(const ContainerId& id) override {
    std::lock_guard lock(mu_);
    data_removed_.push_back(id.to_string());
    co_return core::ok();
  }
  core::Task<core::Status> remove_container(const ContainerId& id) override {
    note("remove " + id.to_string());
    if (faults.remove.contains(id.replica)) co_return agent_error::internal("busy");
    co_return co_await inner.remove_container(id);
  }
  core::Task<core::Result<ContainerState>> container_state(const ContainerId& id) override {
    co_return co_await inner.container_state(id);
  }
  core::Task<core::Result<std::string>> container_logs(const ContainerId& id, std::size_t tail) override {
    co_return co_await inner.container_logs(id, tail);
  }
  core::Task<core::Result<ExecOutput>> exec(const ContainerId& id,
                                            const std::vector<std::string>& command) override {
    co_return co_await inner.exec(id, command);
  }
  core::Task<core::Result<ContainerStats>> get_container_stats(const ContainerId& id) override {
    co_return co_await inner.get_container_stats(id);
  }
  core::Task<core::Result<std::int32_t>> wait_container(const ContainerId& id) override {
    co_return co_await inner.wait_container(id);
  }
  core::Task<core::Result<std::vector<std::string>>> get_logs(const ContainerId& id) override {
    co_return co_await inner.get_logs(id);
  }
  core::Task<core::Result<std::optional<std::uint32_t>>> get_container_pid(const ContainerId& id) override {
    note("pid " + id.to_string());
    if (faults.no_pid) co_return std::optional<std::uint32_t>{};
    co_return co_await inner.get_container_pid(id);
  }
  core::Task<core::Result<std::optional<IpAddr>>> get_container_ip(const ContainerId& id) override {
    note("ip " + id.to_string());
    if (faults.ip_query.contains(id.replica)) co_return agent_error::internal("inspect failed");
    if (faults.no_ip) co_return std::optional<IpAddr>{};
    auto ip = co_await inner.get_container_ip(id);
    if (faults.ip_shift && ip.has_value() && ip->has_value() && (*ip)->is_v4()) {
      auto bytes = (*ip)->to_v4().to_bytes();
      bytes[3] = static_cast<unsigned char>(bytes[3] + faults.ip_shift);
      co_return std::optional<IpAddr>(boost::asio::ip::address_v4(bytes));
    }
    co_return ip;
  }
  void set_replica_network(const ContainerId& id, const ReplicaNetwork& network) override {
    note("network " + id.to_string() + " " + resolv_conf_text(network));
  }
  core::Task<core::Result<std::vector<ContainerId>>> list_containers(const std::string& deployment) override {
    co_return co_await inner.list_containers(deployment);
  }

 private:
  void note(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::string> data_removed_;
};

// Attaches every container to 10.200.0.{n}, n counting from 1, or fails.
class FakeOverlayManager final : public OverlayManager {
 public:
  explicit FakeOverlayManager(bool fail = false) : OverlayManager("shop"), fail_(fail) {}
  core::Task<core::Result<boost::asio::ip::address_v4>> attach_service_container(
      std::uint32_t pid, std::string service) override {
    ++attachments;
    if (fail_) co_return agent_error::network("No overlay for service: " + service);
    const auto n = static_cast<unsigned char>(next_++);
    co_return boost::asio::ip::address_v4({10, 200, 0, n});
  }
  core::Task<void> detach_service_container(std::string service, boost::asio::ip::address_v4 address) override {
    std::lock_guard lock(mu_);
    detached.push_back(service + " " + address.to_string());
    co_return;
  }
  std::optional<boost::asio::ip::address_v4> global_address() const override { return global; }
  std::atomic<int> attachments{0};
  // What a replica's resolver is pointed at; none: no global overlay.
  std::optional<boost::asio::ip::address_v4> global;
  std::vector<std::string> detached;

 private:
  std::mutex mu_;
  bool fail_;
  std::atomic<unsigned> next_{1};
};

// The real in-memory zone, refusing the names in `refused`.
class RefusingDns final : public overlay::DnsServer {
 public:
  explicit RefusingDns(std::set<std::string> refused)
      : DnsServer(core::SocketAddr(boost::asio::ip::make_address("127.0.0.1"), 15353), "shop.local."),
        refused_(std::move(refused)) {}
  core::Task<core::Status> add_record(std::string name, boost::asio::ip::address_v4 ip) override {
    if (refused_.contains(name)) co_return overlay::dns_error(overlay::DnsErrc::Server, "refused " + name);
    co_return co_await DnsServer::add_record(name, ip);
  }

 private:
  std::set<std::string> refused_;
};

inline spec::ServiceSpec web_spec(std::vector<spec::EndpointSpec> endpoints = {}) {
  spec::ServiceSpec s;
  s.image.name = "registry.local/web:1";
  s.endpoints = std::move(endpoints);
  return s;
}

inline spec::EndpointSpec endpoint(std::string name, spec::Protocol protocol, std::uint16_t port,
                                   std::optional<std::string> path = std::nullopt) {
  spec::EndpointSpec ep;
  ep.name = std::move(name);
  ep.protocol = protocol;
  ep.port = port;
  ep.path = std::move(path);
  return ep;
}

}  // namespace korvan::agent::fakes
