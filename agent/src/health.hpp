#pragma once
// The health checker of one replica: probes it by the service's health check
// (a TCP connect, an HTTP GET or a shell command) in a task of its own and
// reports each change of verdict through a callback.
//
// A TCP check on port 0 is the check a service carries when its spec leaves
// `health` out; it names no port to probe, so such a checker runs no probe
// and reports nothing, and the replica's backend keeps its unknown health and
// stays eligible for traffic.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "agent/src/runtime.hpp"
#include "core/src/duration.hpp"
#include "core/src/task_handle.hpp"
#include "spec/src/types.hpp"

namespace korvan::agent {

// Receives the replica's id and the new verdict (true: healthy). Called from
// the checker's task on any worker thread; it must return quickly.
using HealthCallback = std::shared_ptr<const std::function<void(ContainerId, bool)>>;

class HealthChecker {
 public:
  HealthChecker(ContainerId id, spec::HealthCheck check, std::optional<IpAddr> target_ip,
                core::Duration interval, std::uint32_t retries);

  HealthChecker&& with_callback(HealthCallback callback) &&;

  // Moves the checker into a new task on `ex` and returns its handle at once.
  core::TaskHandle start(core::Executor ex) &&;

  // The monitor loop: probe, report changes, pause `interval`; ends after
  // `retries` consecutive failures (0 behaves like 1), or at once when the
  // check has no probe.
  core::Task<void> run();

  // One probe limited to `limit`. A probe that outlasts it fails with the
  // agent's Timeout error.
  core::Task<core::Status> check(core::Duration limit) const;

  // False for the TCP check on port 0.
  static bool has_probe(const spec::HealthCheck& check);

  const ContainerId& id() const { return id_; }
  const spec::HealthCheck& health_check() const { return check_; }
  const std::optional<IpAddr>& target_ip() const { return target_ip_; }
  core::Duration interval() const { return interval_; }
  std::uint32_t retries() const { return retries_; }
  bool has_callback() const { return callback_ != nullptr; }

 private:
  core::Task<core::Status> probe() const;

  ContainerId id_;
  spec::HealthCheck check_;
  std::optional<IpAddr> target_ip_;
  core::Duration interval_;
  std::uint32_t retries_;
  HealthCallback callback_;
};

}  // namespace korvan::agent
