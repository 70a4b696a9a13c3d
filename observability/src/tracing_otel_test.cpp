#include "observability/src/tracing_otel.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "observability/otlp/src/sampler.hpp"
#include "observability/otlp/testing/collector.hpp"
#include "observability/src/error.hpp"
#include "observability/src/subscriber.hpp"
#include "testing/src/registry_fixture.hpp"
#include "testing/src/support.hpp"

namespace korvan::obs {
namespace {

using namespace std::chrono_literals;
using otlp::testing::TestCollector;

SpanOptions child_of(const SpanContext& parent) {
  SpanOptions o;
  o.parent = parent;
  return o;
}

SpanOptions with_attributes(std::vector<Attribute> attributes) {
  SpanOptions o;
  o.attributes = std::move(attributes);
  return o;
}

// Captures the process's log events (JSON lines) for one test and restores
// the previous sink afterwards; the global tracer provider is reset too.
class TracingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LoggingConfig logging;
    logging.level = Level::Trace;
    logging.format = LogFormat::Json;
    auto built = build_logging(logging, {}, [this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_ += line;
    });
    ASSERT_TRUE(built);
    subscriber_ = std::move(built->subscriber);
    previous_ = replace_sink_for_test(subscriber_.get());
  }
  void TearDown() override {
    set_global_tracer_provider(nullptr);
    replace_sink_for_test(previous_);
  }

  std::string log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  bool logged(std::string_view text) { return log().find(text) != std::string::npos; }

  static TracingConfig config_for(const std::string& endpoint) {
    TracingConfig c;
    c.enabled = true;
    c.endpoint = endpoint;
    c.service_name = "korvan-under-test";
    // The timer never fires during a test: spans go out on a full batch, a
    // flush or the shutdown, whichever a test asks for.
    c.scheduled_delay_ms = 3'600'000;
    return c;
  }

  std::mutex mu_;
  std::string log_;
  std::unique_ptr<Subscriber> subscriber_;
  Sink* previous_ = nullptr;
};

TEST_F(TracingTest, ExportOffBuildsNothingAndSaysSo) {
  TracingConfig config;  // the entry point's values: export off
  auto provider = init_tracing(config);
  ASSERT_TRUE(provider);
  EXPECT_EQ(*provider, nullptr);
  EXPECT_TRUE(logged("\"message\":\"OpenTelemetry tracing disabled\""));
  EXPECT_TRUE(logged("\"target\":\"korvan_observability::tracing_otel\""));
  // Nothing installed: the process-wide provider samples nothing.
  EXPECT_FALSE(global_tracer_provider()->tracer("t").start_span("s").is_recording());
  shutdown_tracing(nullptr);  // a no-op
}

TEST_F(TracingTest, ExportOnNeedsAUsableEndpoint) {
  struct Case {
    std::optional<std::string> endpoint;
    const char* message;
  };
  const Case cases[] = {
      {std::nullopt, "Failed to initialize tracing: OTLP endpoint required when tracing is enabled"},
      {"collector", "Failed to initialize tracing: invalid OTLP endpoint \"collector\": no port "
                    "(write host:port, or an http:// or https:// URL)"},
      {"ftp://collector:21", "Failed to initialize tracing: invalid OTLP endpoint "
                             "\"ftp://collector:21\": unsupported scheme \"ftp\" (use http or https)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint.value_or("<none>"));
    TracingConfig config;
    config.enabled = true;
    config.endpoint = c.endpoint;
    auto provider = init_tracing(config);
    ASSERT_FALSE(provider);
    EXPECT_TRUE(provider.error().has(Errc::TracingInit));
    EXPECT_EQ(provider.error().flat(), c.message);
  }
  EXPECT_FALSE(logged("OpenTelemetry tracing initialized"));
}

TEST_F(TracingTest, SpansArriveWithTheResourceAttributesAndParentLinks) {
  TestCollector collector;
  auto provider = init_tracing(config_for(collector.endpoint()));
  ASSERT_TRUE(provider) << provider.error().flat();
  ASSERT_NE(*provider, nullptr);
  EXPECT_EQ(global_tracer_provider(), *provider);
  EXPECT_TRUE(logged("\"message\":\"OpenTelemetry tracing initialized\",\"endpoint\":\"" +
                     collector.endpoint() +
                     "\",\"service_name\":\"korvan-under-test\",\"sampling_ratio\":1}"))
      << log();

  SpanContext root_ctx, child_ctx;
  {
    Tracer tracer = global_tracer_provider()->tracer("korvan_agent", "0.1.0");
    TraceSpan root = tracer.start_span("deploy", with_attributes({{"deployment", "shop"}}));
    root_ctx = root.context();
    SpanOptions options = child_of(root_ctx);
    options.kind = SpanKind::Client;
    options.attributes = {{"service.replica", std::int64_t{2}}};
    TraceSpan child = tracer.start_span("container.create", std::move(options));
    child_ctx = child.context();
    child.set_attribute("container.id", "web-rep-2");
    child.set_attribute("service.replica", std::int64_t{3});  // replaces the first value
    child.add_event("pulled");
    child.set_status(StatusCode::Error, "image not found");
    TraceSpan grandchild = tracer.start_span("image.pull", child_of(child_ctx));
  }  // ended innermost first

  shutdown_tracing(*provider);  // flushes what is queued
  auto spans = collector.spans();
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_FALSE(logged("Error shutting down tracer provider")) << log();

  const auto& grandchild = spans[0];
  const auto& child = spans[1];
  const auto& root = spans[2];
  EXPECT_EQ(root.name, "deploy");
  EXPECT_EQ(root.trace_id, otlp::to_hex(root_ctx.trace_id));
  EXPECT_EQ(root.span_id, otlp::to_hex(root_ctx.span_id));
  EXPECT_EQ(root.parent_span_id, "");
  EXPECT_EQ(root.attributes, (std::map<std::string, std::string>{{"deployment", "shop"}}));
  EXPECT_EQ(root.kind, 1);  // internal
  EXPECT_EQ(root.flags, 1u);  // sampled

  EXPECT_EQ(child.trace_id, root.trace_id);
  EXPECT_EQ(child.parent_span_id, root.span_id);
  EXPECT_EQ(child.span_id, otlp::to_hex(child_ctx.span_id));
  EXPECT_EQ(child.kind, 3);  // client
  EXPECT_EQ(child.attributes, (std::map<std::string, std::string>{
                                  {"container.id", "web-rep-2"}, {"service.replica", "3"}}));
  EXPECT_EQ(child.events, std::vector<std::string>{"pulled"});
  EXPECT_EQ(child.status_code, 2);
  EXPECT_EQ(child.status_message, "image not found");

  EXPECT_EQ(grandchild.trace_id, root.trace_id);
  EXPECT_EQ(grandchild.parent_span_id, child.span_id);

  for (const auto& s : spans) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.resource, (std::map<std::string, std::string>{
                              {"service.name", "korvan-under-test"}, {"service.version", "0.1.0"}}));
    EXPECT_EQ(s.scope_name, "korvan_agent");
    EXPECT_EQ(s.scope_version, "0.1.0");
    EXPECT_GT(s.start_unix_nano, 0u);
    EXPECT_LE(s.start_unix_nano, s.end_unix_nano);
  }
  // Root and child started before the grandchild and ended after it.
  EXPECT_LE(root.start_unix_nano, grandchild.start_unix_nano);
  EXPECT_GE(root.end_unix_nano, grandchild.end_unix_nano);
}

TEST_F(TracingTest, AFullBatchIsSentWithoutWaitingForTheTimer) {
  TestCollector collector;
  TracingConfig config = config_for(collector.endpoint());
  config.max_export_batch_size = 3;
  auto provider = init_tracing(config);
  ASSERT_TRUE(provider) << provider.error().flat();
  Tracer tracer = (*provider)->tracer("t");
  for (int i = 0; i < 3; ++i) tracer.start_span("s" + std::to_string(i));
  // The delay is an hour: only the batch size can have sent them.
  EXPECT_TRUE(collector.wait_for_spans(3, 10s));
  EXPECT_EQ(collector.export_calls(), 1u);
  shutdown_tracing(*provider);
}

TEST_F(TracingTest, TheSamplingRatioDecidesByTraceId) {
  constexpr int kTraces = 400;
  for (double ratio : {1.0, 0.25, 0.0, -1.0}) {
    SCOPED_TRACE(ratio);
    TestCollector collector;
    TracingConfig config = config_for(collector.endpoint());
    config.sampling_ratio = ratio;
    auto provider = init_tracing(config);
    ASSERT_TRUE(provider) << provider.error().flat();
    Tracer tracer = (*provider)->tracer("t");
    const auto sampler = otlp::Sampler::from_ratio(ratio);
    std::set<std::string> expected;
    for (int i = 0; i < kTraces; ++i) {
      TraceSpan root = tracer.start_span("root");
      TraceSpan child = tracer.start_span("child", child_of(root.context()));
      // A child shares its trace's verdict.
      EXPECT_EQ(child.context().sampled, root.context().sampled);
      EXPECT_EQ(root.is_recording(), root.context().sampled);
      EXPECT_TRUE(root.context().is_valid());
      if (sampler.should_sample(root.context().trace_id))
        expected.insert(otlp::to_hex(root.context().trace_id));
      EXPECT_EQ(root.context().sampled, sampler.should_sample(root.context().trace_id));
    }
    ASSERT_TRUE((*provider)->force_flush(10s));
    std::set<std::string> received;
    for (const auto& s : collector.spans()) received.insert(s.trace_id);
    EXPECT_EQ(received, expected);
    EXPECT_EQ(collector.spans().size(), 2 * expected.size());
    if (ratio >= 1.0) {
      EXPECT_EQ(expected.size(), std::size_t{kTraces});
    } else if (ratio <= 0.0) {
      EXPECT_TRUE(expected.empty());
    } else {
      // 0.25 of 400 is 100 (standard deviation about 9).
      EXPECT_GT(expected.size(), 50u);
      EXPECT_LT(expected.size(), 150u);
    }
    shutdown_tracing(*provider);
  }
}

TEST_F(TracingTest, AFullQueueDropsSpansWhileTheCollectorIsSlow) {
  TestCollector collector;
  collector.hold();
  TracingConfig config = config_for(collector.endpoint());
  config.max_queue_size = 4;
  config.max_export_batch_size = 2;
  auto provider = init_tracing(config);
  ASSERT_TRUE(provider) << provider.error().flat();
  Tracer tracer = (*provider)->tracer("t");
  // The collector answers nothing meanwhile; making spans must not wait for it.
  constexpr std::uint64_t kSpans = 100;
  for (std::uint64_t i = 0; i < kSpans; ++i) tracer.start_span("s");
  ASSERT_TRUE(collector.wait_for_held_calls(1, 10s));
  // At most one batch in flight plus a full queue survive.
  const auto dropped = (*provider)->stats().dropped;
  EXPECT_GE(dropped, kSpans - 6);
  collector.release();
  ASSERT_TRUE((*provider)->force_flush(10s));
  const auto delivered = collector.spans().size();
  EXPECT_GE(delivered, 4u);
  EXPECT_EQ(delivered + dropped, kSpans);
  EXPECT_EQ((*provider)->stats().exported, delivered);
  shutdown_tracing(*provider);
}

TEST_F(TracingTest, ShutdownAgainstACollectorThatNeverAnswersGivesUpAfterFiveSeconds) {
  TestCollector collector;
  collector.hold();  // never released
  auto provider = init_tracing(config_for(collector.endpoint()));
  ASSERT_TRUE(provider) << provider.error().flat();
  {
    Tracer tracer = (*provider)->tracer("t");
    for (int i = 0; i < 3; ++i) tracer.start_span("s");
  }
  const auto started = std::chrono::steady_clock::now();
  shutdown_tracing(*provider);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 8s);
  EXPECT_EQ(collector.spans().size(), 3u);  // they arrived; the answer never did
  EXPECT_TRUE(logged("\"level\":\"WARN\"")) << log();
  EXPECT_TRUE(logged("\"message\":\"Error shutting down tracer provider: timed out after 5s "
                     "waiting for queued spans to be exported; 3 spans were not exported\""))
      << log();
}

TEST_F(TracingTest, AnUnreachableCollectorFailsExportsButNotTheProgram) {
  const int port = testing::free_port();  // nobody listens there
  auto provider = init_tracing(config_for("127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(provider) << provider.error().flat();
  { (*provider)->tracer("t").start_span("s"); }
  const auto started = std::chrono::steady_clock::now();
  shutdown_tracing(*provider);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(logged("\"message\":\"Failed to export spans\"")) << log();
  EXPECT_TRUE(logged("Error shutting down tracer provider: Failed to export spans: OTLP export to "
                     "127.0.0.1:" + std::to_string(port) + " failed: unavailable"))
      << log();
  EXPECT_EQ((*provider)->stats().failed, 1u);
}

TEST_F(TracingTest, HttpsVerifiesTheCollectorAgainstTheSystemRoots) {
  KORVAN_REQUIRE(testing::have_program("openssl"), "the openssl program");
  testing::TempDir dir;
  const auto certs = testing::make_test_certificates(dir / "trusted");
  const auto stranger = testing::make_test_certificates(dir / "untrusted");
  TestCollector collector({.tls_cert = certs.server_cert, .tls_key = certs.server_key});
  struct Case {
    const char* name;
    std::string endpoint;
    std::filesystem::path roots;
    bool arrives;
  };
  const Case cases[] = {
      {"trusted CA", collector.endpoint(), certs.ca_cert, true},
      {"plain text to a TLS port", "http://127.0.0.1:" + std::to_string(collector.port()),
       certs.ca_cert, false},
      {"untrusted CA", collector.endpoint(), stranger.ca_cert, false},
  };
  std::size_t arrived = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("SSL_CERT_FILE", c.roots.c_str(), 1);
    auto provider = TracerProvider::create(config_for(c.endpoint));
    ::unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(provider) << provider.error().flat();
    { (*provider)->tracer("t").start_span(c.name); }
    EXPECT_EQ(static_cast<bool>((*provider)->force_flush(10s)), c.arrives);
    if (c.arrives) ++arrived;
    EXPECT_EQ(collector.spans().size(), arrived);
    (void)(*provider)->shutdown(1s);
  }
}

}  // namespace
}  // namespace korvan::obs
