#include "observability/src/metrics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "observability/src/error.hpp"
#include "observability/src/log.hpp"

namespace korvan::obs {

namespace {

bool valid_metric_name(std::string_view n, bool allow_colon) {
  if (n.empty()) return false;
  auto first_ok = [&](char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || (allow_colon && c == ':');
  };
  if (!first_ok(n[0])) return false;
  return std::all_of(n.begin() + 1, n.end(), [&](char c) {
    return first_ok(c) || std::isdigit(static_cast<unsigned char>(c));
  });
}

std::string escape(std::string_view v, bool quote) {
  std::string out;
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

std::string number(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

std::string label_set(const std::vector<std::string>& names, const std::vector<std::string>& values,
                      std::string_view extra = {}) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i)
    out += fmt::format("{}{}=\"{}\"", out.empty() ? "" : ",", names[i], escape(values[i], true));
  if (!extra.empty()) out += fmt::format("{}{}", out.empty() ? "" : ",", extra);
  return out.empty() ? "" : "{" + out + "}";
}

}  // namespace

void MetricCell::observe(double v, const std::vector<double>& bounds) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < bounds.size() && i < bucket_counts_.size(); ++i)
    if (v <= bounds[i]) ++bucket_counts_[i];
  ++count_;
  sum_ += v;
}

MetricCell::HistogramSnapshot MetricCell::histogram() const {
  std::lock_guard lock(mu_);
  HistogramSnapshot s;
  s.cumulative = bucket_counts_;
  s.cumulative.push_back(count_);
  s.count = count_;
  s.sum = sum_;
  return s;
}

core::Result<std::shared_ptr<MetricFamily>> MetricFamily::create(std::string name, std::string help,
                                                                 MetricKind kind,
                                                                 std::vector<std::string> labels,
                                                                 std::vector<double> buckets) {
  if (!valid_metric_name(name, true)) return core::Error::make("invalid metric name '" + name + "'");
  for (size_t i = 0; i < labels.size(); ++i) {
    if (!valid_metric_name(labels[i], false) || labels[i].rfind("__", 0) == 0)
      return core::Error::make("invalid label name '" + labels[i] + "' of metric " + name);
    if (std::find(labels.begin(), labels.begin() + i, labels[i]) != labels.begin() + i)
      return core::Error::make("repeated label name '" + labels[i] + "' of metric " + name);
    if (kind == MetricKind::Histogram && labels[i] == "le")
      return core::Error::make("label name 'le' is reserved for buckets of metric " + name);
  }
  if (kind == MetricKind::Histogram) {
    if (buckets.empty()) return core::Error::make("histogram " + name + " has no buckets");
    for (size_t i = 1; i < buckets.size(); ++i)
      if (!(buckets[i] > buckets[i - 1]))
        return core::Error::make("histogram " + name + " has buckets that do not increase");
  } else {
    buckets.clear();
  }
  std::shared_ptr<MetricFamily> f(new MetricFamily());
  f->name_ = std::move(name);
  f->help_ = std::move(help);
  f->kind_ = kind;
  f->labels_ = std::move(labels);
  f->buckets_ = std::move(buckets);
  // A family without labels has its one series from the start.
  if (f->labels_.empty()) f->series_[{}] = std::make_unique<MetricCell>(f->buckets_.size());
  return f;
}

core::Result<MetricCell*> MetricFamily::with_labels(const std::vector<std::string>& values) {
  if (values.size() != labels_.size())
    return core::Error::make(fmt::format("metric {} takes {} label values, got {}", name_,
                                         labels_.size(), values.size()));
  std::lock_guard lock(mu_);
  auto& cell = series_[values];
  if (!cell) cell = std::make_unique<MetricCell>(buckets_.size());
  return cell.get();
}

MetricCell& MetricFamily::cell() {
  std::lock_guard lock(mu_);
  auto& c = series_[std::vector<std::string>(labels_.size())];
  if (!c) c = std::make_unique<MetricCell>(buckets_.size());
  return *c;
}

std::size_t MetricFamily::series_count() const {
  std::lock_guard lock(mu_);
  return series_.size();
}

std::string MetricFamily::render() const {
  static constexpr std::string_view kTypes[] = {"counter", "gauge", "histogram"};
  std::string out = fmt::format("# HELP {} {}\n# TYPE {} {}\n", name_, escape(help_, false), name_,
                                kTypes[static_cast<int>(kind_)]);
  std::lock_guard lock(mu_);
  for (const auto& [values, cell] : series_) {
    if (kind_ != MetricKind::Histogram) {
      out += fmt::format("{}{} {}\n", name_, label_set(labels_, values), cell->value());
      continue;
    }
    auto h = cell->histogram();
    for (size_t i = 0; i <= buckets_.size(); ++i) {
      double bound = i < buckets_.size() ? buckets_[i] : INFINITY;
      out += fmt::format("{}_bucket{} {}\n", name_,
                         label_set(labels_, values, fmt::format("le=\"{}\"", number(bound))),
                         h.cumulative[i]);
    }
    out += fmt::format("{}_sum{} {}\n", name_, label_set(labels_, values), number(h.sum));
    out += fmt::format("{}_count{} {}\n", name_, label_set(labels_, values), h.count);
  }
  return out;
}

core::Status MetricRegistry::register_family(std::shared_ptr<MetricFamily> family) {
  std::lock_guard lock(mu_);
  for (const auto& f : families_)
    if (f->name() == family->name())
      return core::Error::make("Duplicate metrics collector registration attempted: " + f->name());
  families_.push_back(std::move(family));
  return core::ok();
}

std::vector<std::shared_ptr<MetricFamily>> MetricRegistry::families() const {
  std::lock_guard lock(mu_);
  return families_;
}

std::string MetricRegistry::render() const {
  std::string out;
  for (const auto& f : families()) out += f->render();
  return out;
}

core::Result<std::unique_ptr<Metrics>> create_metrics() {
  auto m = std::make_unique<Metrics>();
  const std::vector<double> kDurationBuckets = {0.001, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                0.25,  0.5,   1,    2.5,   5,    10};
  struct Def {
    std::shared_ptr<MetricFamily> Metrics::*slot;
    const char* name;
    MetricKind kind;
    std::vector<std::string> labels;
    const char* help;
  };
  using K = MetricKind;
  const Def defs[] = {
      {&Metrics::services_total, "korvan_services_total", K::Gauge, {},
       "Total number of registered services"},
      {&Metrics::service_replicas, "korvan_service_replicas", K::Gauge, {"service"},
       "Current replica count per service"},
      {&Metrics::service_health, "korvan_service_health", K::Gauge, {"service"},
       "Service health status (0=unknown, 1=healthy, 2=degraded, 3=unhealthy)"},
      {&Metrics::scale_events_total, "korvan_scale_events_total", K::Counter,
       {"service", "direction"}, "Total scaling events"},
      {&Metrics::scale_up_total, "korvan_scale_up_total", K::Counter, {}, "Total scale up events"},
      {&Metrics::scale_down_total, "korvan_scale_down_total", K::Counter, {},
       "Total scale down events"},
      {&Metrics::requests_total, "korvan_requests_total", K::Counter, {"method", "path", "status"},
       "Total HTTP requests"},
      {&Metrics::request_duration_seconds, "korvan_request_duration_seconds", K::Histogram,
       {"method", "path"}, "HTTP request duration in seconds"},
      {&Metrics::raft_is_leader, "korvan_raft_is_leader", K::Gauge, {},
       "Whether this node is the Raft leader (1) or not (0)"},
      {&Metrics::raft_term, "korvan_raft_term", K::Gauge, {}, "Current Raft term"},
      {&Metrics::raft_commit_index, "korvan_raft_commit_index", K::Gauge, {},
       "Current Raft commit index"},
      {&Metrics::uptime_seconds, "korvan_uptime_seconds", K::Gauge, {},
       "Time since the service started in seconds"},
  };
  for (const auto& d : defs) {
    auto family = MetricFamily::create(d.name, d.help, d.kind, d.labels,
                                       d.kind == K::Histogram ? kDurationBuckets
                                                              : std::vector<double>{});
    if (!family) return std::move(family).error();
    (*m).*d.slot = std::move(*family);
  }
  for (const auto& d : defs) (void)m->registry.register_family((*m).*d.slot);
  return m;
}

core::Result<Metrics*> init_metrics(const MetricsConfig& config) {
  if (!config.enabled)
    KORVAN_INFO("korvan_observability::metrics", "Metrics disabled by configuration");
  // Created exactly once per process; a failure here is a broken invariant of
  // the fixed family table, not something the caller can act on.
  static Metrics* const metrics = [] {
    auto m = create_metrics();
    if (!m) {
      std::fprintf(stderr, "Failed to initialize metrics: %s\n", m.error().flat().c_str());
      std::abort();
    }
    return std::move(*m).release();
  }();
  return metrics;
}

}  // namespace korvan::obs
