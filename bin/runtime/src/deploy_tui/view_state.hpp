#pragma once
// The deploy view's model. Everything the view draws is read from a
// DeployState, and it changes only by apply() (one progress event at a time,
// in arrival order) and by the view's scroll keys on `log_scroll`.
//
// Invariants: `infra_phases` always holds the six phases in bring-up order;
// service names in `services` are unique and rows are never removed;
// `log_scroll` never exceeds the number of log lines. Owned by the view's
// thread alone.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bin/runtime/src/deploy_tui/events.hpp"

namespace korvan::cli {

struct InfraPhaseStatus {
  enum class Kind { Pending, InProgress, Complete, Failed };
  Kind kind = Kind::Pending;
  std::string message;  // why it failed; empty unless Failed
  bool operator==(const InfraPhaseStatus&) const = default;
};

enum class ServiceRowState { Pending, Registered, Scaling, Running, Failed, Stopping, Stopped };

struct ServiceRow {
  std::string name{};
  ServiceRowState state = ServiceRowState::Pending;
  std::string error{};  // the failure, kept while `state` is Failed
  std::uint32_t running = 0;
  std::uint32_t desired = 0;
  ServiceHealth health = ServiceHealth::Unknown;
  // Replicas passing the health check, for a service that has one.
  std::optional<std::uint32_t> healthy{};
  bool operator==(const ServiceRow&) const = default;
};

struct LogEntry {
  std::string message;
  DeployLogLevel level = DeployLogLevel::Info;
  bool operator==(const LogEntry&) const = default;
};

enum class DeployPhase { Initializing, Deploying, Stabilizing, Running, ShuttingDown, Complete };

struct DeployState {
  std::string deployment_name;
  std::string version;
  std::vector<std::pair<InfraPhase, InfraPhaseStatus>> infra_phases;
  std::vector<ServiceRow> services;
  std::vector<LogEntry> logs;
  std::size_t log_scroll = 0;
  DeployPhase phase = DeployPhase::Initializing;

  // The six phases pending, nothing else yet.
  DeployState();

  // Folds one event into the state. Per-service events for a name without a
  // row change no row (only ServiceDeployStarted creates rows).
  void apply(const DeployEvent& event);

  // Scroll keys: move `log_scroll` by `delta` within 0 ..= logs.size().
  void scroll_logs(long delta);
  void scroll_logs_to_top() { log_scroll = 0; }
  void scroll_logs_to_end() { log_scroll = logs.size(); }

  ServiceRow* find_service(const std::string& name);
  std::size_t running_services() const;
  // Phases that are Complete or Failed.
  std::size_t finished_phases() const;
};

}  // namespace korvan::cli
