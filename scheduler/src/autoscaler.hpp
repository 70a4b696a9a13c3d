#pragma once
// The autoscaler's decision rules: for each registered service, whether to
// add a replica, remove one, or leave it alone, from the service's aggregated
// metrics (scheduler/src/metrics.hpp) and its scaling spec. It only decides;
// the caller scales and reports each completed step back through
// `record_scale_action`, which starts the cooldown.
//
// Per service it keeps exponential moving averages of CPU, memory and request
// rate (seeded by the first sample), the replica count it believes the
// service has, and the time of the last recorded step. Adaptive rules:
//   - a count outside [min, max] is first brought to the nearest bound;
//   - within the cooldown after a recorded step: Blocked;
//   - a present target reached (>=) adds a reason; any reasons and count
//     below max: ScaleUp by one;
//   - otherwise, count above min and every present target's average at most
//     half its target: ScaleDown by one;
//   - otherwise NoChange.
// The request-rate rule divides the service's rate by the replica count (by
// one when the count is 0) and applies only to evaluations whose metrics
// carry a rate; nothing in the system measures request rates yet.
//
// Guard: one asynchronous read-write lock over the map, taken in write mode
// for the whole of each operation, so evaluations are serialised and a
// recorded step never interleaves with an evaluation. Time comes from the
// injected monotonic clock.

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include "core/src/async_semaphore.hpp"
#include "core/src/clock.hpp"
#include "core/src/duration.hpp"
#include "core/src/error.hpp"
#include "scheduler/src/metrics.hpp"
#include "spec/src/types.hpp"

namespace korvan::scheduler {

inline constexpr double kSmoothingFactor = 0.3;
inline constexpr core::Duration kDefaultCooldown = core::Duration::from_secs(30);

struct ScalingDecision {
  enum class Kind { ScaleUp, ScaleDown, NoChange, Blocked };
  Kind kind = Kind::NoChange;
  std::uint32_t from = 0;  // ScaleUp and ScaleDown only
  std::uint32_t to = 0;
  std::string reason;

  static ScalingDecision scale_up(std::uint32_t from, std::uint32_t to, std::string reason);
  static ScalingDecision scale_down(std::uint32_t from, std::uint32_t to, std::string reason);
  static ScalingDecision no_change(std::string reason);
  static ScalingDecision blocked(std::string reason);

  bool is_scaling() const { return kind == Kind::ScaleUp || kind == Kind::ScaleDown; }
  // ScaleUp { from: 2, to: 3, reason: "CPU 80.0% >= 80%" }, NoChange { reason: "..." }
  std::string to_string() const;
  bool operator==(const ScalingDecision&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const ScalingDecision& d) { return os << d.to_string(); }
};

struct MovingAverage {
  double value = 0;
  double alpha = kSmoothingFactor;
  bool seeded = false;
  void update(double sample);
};

struct ServiceScalingState {
  spec::ScaleSpec spec;
  core::Duration cooldown = kDefaultCooldown;
  std::uint32_t current_replicas = 0;
  std::optional<core::Clock::TimePoint> last_scale_time;
  MovingAverage cpu_average;
  MovingAverage memory_average;
  MovingAverage rps_average;
};

class Autoscaler {
 public:
  explicit Autoscaler(double smoothing_factor = kSmoothingFactor, core::ClockPtr clock = core::steady_clock());

  // Stores a fresh state for the service (replacing one already there).
  core::Task<void> register_service(std::string service, spec::ScaleSpec spec, std::uint32_t initial_replicas);
  // Updates the averages and decides; ServiceNotFound for an unknown service.
  core::Task<core::Result<ScalingDecision>> evaluate(std::string service, AggregatedServiceMetrics metrics);
  // Stores the new count and starts the cooldown; ServiceNotFound for an
  // unknown service.
  core::Task<core::Status> record_scale_action(std::string service, std::uint32_t replicas);

  // A copy of a service's state (for tests and status).
  core::Task<std::optional<ServiceScalingState>> state_of(std::string service);

 private:
  ScalingDecision decide_adaptive(const ServiceScalingState& state, const spec::ScaleSpec::Adaptive& spec,
                                  bool has_rps) const;

  double alpha_;
  core::ClockPtr clock_;
  core::AsyncRwLock<std::map<std::string, ServiceScalingState>> services_;
};

}  // namespace korvan::scheduler
