#pragma once
// Prometheus-style metric families in a registry of our own (never a process
// global default registry): the platform's twelve "korvan_" families, created
// once per process by init_metrics.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/error.hpp"
#include "observability/src/config.hpp"

namespace korvan::obs {

enum class MetricKind { Counter, Gauge, Histogram };

// One time series of a family: a 64-bit value, or a histogram's buckets.
class MetricCell {
 public:
  explicit MetricCell(std::size_t buckets) : bucket_counts_(buckets) {}
  void set(std::int64_t v) { value_.store(v, std::memory_order_relaxed); }
  void add(std::int64_t v) { value_.fetch_add(v, std::memory_order_relaxed); }
  std::int64_t value() const { return value_.load(std::memory_order_relaxed); }

  // Histograms: counts the observation in every bucket whose bound is >= it.
  void observe(double v, const std::vector<double>& bounds);
  struct HistogramSnapshot {
    std::vector<std::uint64_t> cumulative;  // per bound, then +Inf
    std::uint64_t count = 0;
    double sum = 0;
  };
  HistogramSnapshot histogram() const;

 private:
  std::atomic<std::int64_t> value_{0};
  mutable std::mutex mu_;  // histogram state
  std::vector<std::uint64_t> bucket_counts_;
  std::uint64_t count_ = 0;
  double sum_ = 0;
};

class MetricFamily {
 public:
  // Fails on a name or label name that is not a valid metric identifier, on
  // repeated label names, and on histogram bounds that do not increase.
  static core::Result<std::shared_ptr<MetricFamily>> create(std::string name, std::string help,
                                                            MetricKind kind,
                                                            std::vector<std::string> labels,
                                                            std::vector<double> buckets = {});

  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }
  MetricKind kind() const { return kind_; }
  const std::vector<std::string>& labels() const { return labels_; }
  const std::vector<double>& buckets() const { return buckets_; }

  // The series for these label values (created on first use). Fails when the
  // number of values differs from the number of label names.
  core::Result<MetricCell*> with_labels(const std::vector<std::string>& values);
  // The series of a family without labels.
  MetricCell& cell();
  std::size_t series_count() const;

  // Prometheus text exposition of the family.
  std::string render() const;

 private:
  MetricFamily() = default;
  std::string name_, help_;
  MetricKind kind_ = MetricKind::Gauge;
  std::vector<std::string> labels_;
  std::vector<double> buckets_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<MetricCell>> series_;
};

class MetricRegistry {
 public:
  // Fails when a family of that name is registered already.
  core::Status register_family(std::shared_ptr<MetricFamily> family);
  std::vector<std::shared_ptr<MetricFamily>> families() const;
  std::string render() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<MetricFamily>> families_;
};

// The platform's metric set: its registry and a handle to each family.
struct Metrics {
  MetricRegistry registry;
  std::shared_ptr<MetricFamily> services_total;
  std::shared_ptr<MetricFamily> service_replicas;
  std::shared_ptr<MetricFamily> service_health;
  std::shared_ptr<MetricFamily> scale_events_total;
  std::shared_ptr<MetricFamily> scale_up_total;
  std::shared_ptr<MetricFamily> scale_down_total;
  std::shared_ptr<MetricFamily> requests_total;
  std::shared_ptr<MetricFamily> request_duration_seconds;
  std::shared_ptr<MetricFamily> raft_is_leader;
  std::shared_ptr<MetricFamily> raft_term;
  std::shared_ptr<MetricFamily> raft_commit_index;
  std::shared_ptr<MetricFamily> uptime_seconds;
};

// Values of korvan_service_health.
enum class ServiceHealthValue : std::int64_t { Unknown = 0, Healthy = 1, Degraded = 2, Unhealthy = 3 };

// A new registry with the twelve families, created and registered in order. A
// family that cannot be created is the error; a failed registration (a
// duplicate name) is skipped.
core::Result<std::unique_ptr<Metrics>> create_metrics();

// The process-wide set, created on the first call (once, even when several
// threads call at the same time) and kept until the process ends. Logs INFO
// "Metrics disabled by configuration" when `config.enabled` is false and still
// returns the set.
core::Result<Metrics*> init_metrics(const MetricsConfig& config);

}  // namespace korvan::obs
