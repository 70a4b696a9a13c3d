#pragma once
// The health checker of one replica: probes it by the service's health check
// (a TCP connect, an HTTP GET or a command) in a task of its own and reports
// each change of verdict through a callback.
//
// Probes target the replica, not the agent's host:
//   - TCP connects to the replica's address (127.0.0.1 only when the replica
//     has none, as under host networking);
//   - HTTP replaces the host part of its URL when it is "localhost",
//     "127.0.0.1" or "[::1]" by the replica's address (IPv6 in brackets);
//     nothing else of the URL changes;
//   - a command runs inside the replica's container through the runtime's
//     `exec`, as `sh -c`, and is killed inside the container when it outlives
//     the probe's time limit. A checker without a runtime runs it on the host.
//
// Timing: the first probe runs `start_grace` after the start (at once without
// one); each probe is limited by `timeout` (else `interval`); the next probe
// starts `interval` after the previous one ended. Verdicts: healthy after one
// success; unhealthy after `retries` consecutive failures (0 behaves like 1);
// each change is reported once, and probing goes on after failures so that
// a recovered replica is reported healthy again.
//
// A TCP check on port 0 names no port: it fails at every probe. A service
// whose spec leaves `health` out carries such a check without having asked
// for it; the service manager starts no checker for it (`has_probe`) and
// counts its replicas healthy while they run.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/src/runtime.hpp"
#include "core/src/clock.hpp"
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

  // The setters return the checker by value, so `c = std::move(c).with_…(…)`
  // is safe (a returned reference would be a self-move that empties it).
  HealthChecker with_callback(HealthCallback callback) &&;
  // The health section's `start_grace` and `timeout`.
  HealthChecker with_timing(std::optional<core::Duration> start_grace, std::optional<core::Duration> timeout) &&;
  // Command checks run inside the replica's container through this runtime.
  HealthChecker with_runtime(RuntimeSharedPtr runtime) &&;
  HealthChecker with_clock(core::ClockPtr clock) &&;

  // Moves the checker into a new task on `ex` and returns its handle at once.
  core::TaskHandle start(core::Executor ex) &&;

  // The monitor loop; runs until aborted.
  core::Task<void> run();

  // One probe limited to `limit`. A probe that outlasts it fails with the
  // agent's Timeout error.
  core::Task<core::Status> check(core::Duration limit) const;

  // False only for the section a service carries when its spec has no
  // `health` key: nothing was asked, so no checker runs. An explicit check
  // (a TCP check on port 0 included) is probed.
  static bool has_probe(const spec::HealthSpec& health);
  // The URL an HTTP check requests for a replica at `target`.
  static std::string target_url(const std::string& url, const std::optional<IpAddr>& target);

  const ContainerId& id() const { return id_; }
  const spec::HealthCheck& health_check() const { return check_; }
  const std::optional<IpAddr>& target_ip() const { return target_ip_; }
  core::Duration interval() const { return interval_; }
  core::Duration probe_timeout() const { return timeout_.value_or(interval_); }
  std::uint32_t retries() const { return retries_; }
  bool has_callback() const { return callback_ != nullptr; }

 private:
  core::Task<core::Status> probe(core::Duration limit) const;

  ContainerId id_;
  spec::HealthCheck check_;
  std::optional<IpAddr> target_ip_;
  core::Duration interval_;
  std::uint32_t retries_;
  std::optional<core::Duration> start_grace_;
  std::optional<core::Duration> timeout_;
  HealthCallback callback_;
  RuntimeSharedPtr runtime_;
  core::ClockPtr clock_ = core::steady_clock();
};

}  // namespace korvan::agent
