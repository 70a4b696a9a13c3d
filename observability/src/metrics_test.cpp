#include "observability/src/metrics.hpp"

#include <gtest/gtest.h>

#include "observability/src/error.hpp"
#include "observability/src/tracing_otel.hpp"

namespace korvan::obs {
namespace {

TEST(Metrics, TheTwelveFamiliesInOrder) {
  auto m = create_metrics();
  ASSERT_TRUE(m) << m.error().flat();
  struct Expected {
    const char* name;
    MetricKind kind;
    std::vector<std::string> labels;
    const char* help;
  };
  using K = MetricKind;
  const Expected expected[] = {
      {"korvan_services_total", K::Gauge, {}, "Total number of registered services"},
      {"korvan_service_replicas", K::Gauge, {"service"}, "Current replica count per service"},
      {"korvan_service_health", K::Gauge, {"service"},
       "Service health status (0=unknown, 1=healthy, 2=degraded, 3=unhealthy)"},
      {"korvan_scale_events_total", K::Counter, {"service", "direction"}, "Total scaling events"},
      {"korvan_scale_up_total", K::Counter, {}, "Total scale up events"},
      {"korvan_scale_down_total", K::Counter, {}, "Total scale down events"},
      {"korvan_requests_total", K::Counter, {"method", "path", "status"}, "Total HTTP requests"},
      {"korvan_request_duration_seconds", K::Histogram, {"method", "path"},
       "HTTP request duration in seconds"},
      {"korvan_raft_is_leader", K::Gauge, {}, "Whether this node is the Raft leader (1) or not (0)"},
      {"korvan_raft_term", K::Gauge, {}, "Current Raft term"},
      {"korvan_raft_commit_index", K::Gauge, {}, "Current Raft commit index"},
      {"korvan_uptime_seconds", K::Gauge, {}, "Time since the service started in seconds"},
  };
  auto families = (*m)->registry.families();
  ASSERT_EQ(families.size(), std::size(expected));
  for (size_t i = 0; i < families.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(families[i]->name(), expected[i].name);
    EXPECT_EQ(families[i]->kind(), expected[i].kind);
    EXPECT_EQ(families[i]->labels(), expected[i].labels);
    EXPECT_EQ(families[i]->help(), expected[i].help);
    // Labelled families start with no series.
    EXPECT_EQ(families[i]->series_count(), expected[i].labels.empty() ? 1u : 0u);
  }
  EXPECT_EQ((*m)->request_duration_seconds->buckets(),
            (std::vector<double>{0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}));
}

TEST(Metrics, InitReturnsOneSetPerProcessEnabledOrNot) {
  auto a = init_metrics({true, "/metrics"});
  auto b = init_metrics({false, "/metrics"});
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ((*a)->registry.families().size(), 12u);
}

TEST(Metrics, RegistryRefusesDuplicateNamesAndFamiliesCheckTheirShape) {
  MetricRegistry registry;
  auto f = MetricFamily::create("x_total", "h", MetricKind::Counter, {});
  ASSERT_TRUE(f);
  EXPECT_TRUE(registry.register_family(*f));
  EXPECT_FALSE(registry.register_family(*MetricFamily::create("x_total", "h", MetricKind::Gauge, {})));

  struct Bad {
    const char* why;
    std::string name;
    MetricKind kind;
    std::vector<std::string> labels;
    std::vector<double> buckets;
  };
  const Bad bad[] = {
      {"name", "1abc", MetricKind::Gauge, {}, {}},
      {"label", "ok", MetricKind::Gauge, {"a-b"}, {}},
      {"repeated label", "ok", MetricKind::Gauge, {"a", "a"}, {}},
      {"reserved label", "ok", MetricKind::Gauge, {"__x"}, {}},
      {"le on histogram", "ok", MetricKind::Histogram, {"le"}, {1}},
      {"no buckets", "ok", MetricKind::Histogram, {}, {}},
      {"unordered buckets", "ok", MetricKind::Histogram, {}, {1, 1}},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.why);
    EXPECT_FALSE(MetricFamily::create(b.name, "h", b.kind, b.labels, b.buckets));
  }
  auto labelled = MetricFamily::create("y", "h", MetricKind::Gauge, {"service"});
  EXPECT_FALSE((*labelled)->with_labels({}));
  EXPECT_FALSE((*labelled)->with_labels({"a", "b"}));
}

TEST(Metrics, TextExposition) {
  auto m = create_metrics();
  ASSERT_TRUE(m);
  (*m)->services_total->cell().set(3);
  (**(*m)->service_replicas->with_labels({"web\"1"})).set(2);
  auto* h = *(*m)->request_duration_seconds->with_labels({"GET", "/x"});
  h->observe(0.003, (*m)->request_duration_seconds->buckets());
  h->observe(7, (*m)->request_duration_seconds->buckets());
  std::string text = (*m)->registry.render();
  EXPECT_NE(text.find("# HELP korvan_services_total Total number of registered services\n"
                      "# TYPE korvan_services_total gauge\n"
                      "korvan_services_total 3\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("korvan_service_replicas{service=\"web\\\"1\"} 2\n"), std::string::npos);
  EXPECT_NE(text.find("korvan_request_duration_seconds_bucket{method=\"GET\",path=\"/x\",le=\"0.001\"} 0\n"),
            std::string::npos);
  EXPECT_NE(text.find("korvan_request_duration_seconds_bucket{method=\"GET\",path=\"/x\",le=\"0.005\"} 1\n"),
            std::string::npos);
  EXPECT_NE(text.find("korvan_request_duration_seconds_bucket{method=\"GET\",path=\"/x\",le=\"+Inf\"} 2\n"),
            std::string::npos);
  EXPECT_NE(text.find("korvan_request_duration_seconds_count{method=\"GET\",path=\"/x\"} 2\n"),
            std::string::npos);
  EXPECT_NE(text.find("# TYPE korvan_scale_events_total counter\n"), std::string::npos);
}

TEST(Tracing, DisabledExportBuildsNothingAndEnabledNeedsAnEndpoint) {
  auto off = init_tracing(TracingConfig{});
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, nullptr);
  shutdown_tracing(nullptr);

  TracingConfig on;
  on.enabled = true;
  auto missing = init_tracing(on);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Failed to initialize tracing: OTLP endpoint required when tracing is enabled");
  EXPECT_TRUE(missing.error().has(Errc::TracingInit));
}

}  // namespace
}  // namespace korvan::obs
