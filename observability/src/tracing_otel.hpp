#pragma once
// OTLP trace export: a tracer provider that samples, batches and sends spans
// to an OpenTelemetry collector over gRPC.
//
// init_tracing (step three of the observability set-up) builds the provider
// from TracingConfig, installs it as the process-wide provider and returns it
// for the guards; shutdown_tracing flushes and stops it at exit. Export is
// separate from the log subscriber: logging spans (obs::Span) are not
// forwarded here; trace spans are made through a Tracer.
//
//   auto tracer = obs::global_tracer_provider()->tracer("korvan_agent");
//   obs::TraceSpan span = tracer.start_span("container.create");
//   span.set_attribute("container.id", id);
//   ...                               // ends when it goes out of scope
//
// Every span of the provider carries the resource attributes "service.name"
// (TracingConfig::service_name) and "service.version" ("0.1.0"). Sampling is
// decided once per span from its trace id (see otlp/src/sampler.hpp); an
// unsampled span still has a valid context, so its children share the
// verdict, but records nothing. Producers never wait for the network: ended
// spans go to a bounded queue that a thread of the provider's own drains;
// spans beyond the queue limit are dropped.
//
// The provider, its tracers and the global registration may be used from any
// thread; one TraceSpan belongs to one owner at a time.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/src/error.hpp"
#include "observability/otlp/src/batch_processor.hpp"
#include "observability/otlp/src/span_data.hpp"
#include "observability/src/config.hpp"

namespace korvan::obs {

using otlp::Attribute;
using otlp::AttributeValue;
using otlp::SpanId;
using otlp::SpanKind;
using otlp::StatusCode;
using otlp::TraceId;

// How long shutdown_tracing waits for queued spans before it gives up.
inline constexpr std::chrono::seconds kTracingShutdownTimeout{5};

struct SpanContext {
  TraceId trace_id{};
  SpanId span_id{};
  bool sampled = false;
  bool is_valid() const { return !otlp::is_zero(trace_id) && !otlp::is_zero(span_id); }
};

struct SpanOptions {
  // The parent span; an invalid (default) context makes a root span with a
  // fresh trace id.
  SpanContext parent;
  SpanKind kind = SpanKind::Internal;
  std::vector<Attribute> attributes;
};

class TracerProvider;

// One span of a trace. Ends (and, when sampled, goes to export) on `end` or
// when destroyed, whichever comes first. A default-constructed span is a
// no-op with an invalid context. Not for concurrent use.
class TraceSpan {
 public:
  TraceSpan() = default;
  TraceSpan(TraceSpan&&) noexcept = default;
  // Ends this span first, then takes the other.
  TraceSpan& operator=(TraceSpan&& other) noexcept;
  ~TraceSpan();

  const SpanContext& context() const { return context_; }
  // True between start and end for a sampled span: only then do the setters
  // below record anything.
  bool is_recording() const { return record_ != nullptr; }

  // Adds an attribute, or replaces the value of one with the same key.
  void set_attribute(std::string key, AttributeValue value);
  void add_event(std::string name, std::vector<Attribute> attributes = {});
  void set_status(StatusCode code, std::string message = {});
  // Idempotent: the first call fixes the end time.
  void end();

 private:
  friend class Tracer;
  SpanContext context_;
  std::unique_ptr<otlp::SpanRecord> record_;  // null once ended or when not sampled
  std::shared_ptr<const TracerProvider> provider_;
};

// Makes spans for one instrumentation scope (a component, e.g. "korvan_agent").
class Tracer {
 public:
  TraceSpan start_span(std::string name, SpanOptions options = {}) const;

 private:
  friend class TracerProvider;
  Tracer(std::shared_ptr<const TracerProvider> provider,
         std::shared_ptr<const otlp::InstrumentationScope> scope)
      : provider_(std::move(provider)), scope_(std::move(scope)) {}
  std::shared_ptr<const TracerProvider> provider_;
  std::shared_ptr<const otlp::InstrumentationScope> scope_;
};

class TracerProvider : public std::enable_shared_from_this<TracerProvider> {
 public:
  // Builds a provider that exports to `config.endpoint` (which must be set),
  // without installing it or logging. Fails with TracingInit on a missing or
  // malformed endpoint and on unreadable CA certificates.
  static core::Result<std::shared_ptr<TracerProvider>> create(const TracingConfig& config);
  // A provider that samples nothing and exports nothing.
  static std::shared_ptr<TracerProvider> noop();
  ~TracerProvider();

  Tracer tracer(std::string scope_name, std::string scope_version = {}) const;

  // Sends everything queued now; waits at most `timeout`.
  core::Status force_flush(std::chrono::milliseconds timeout) const;
  // Refuses further spans, exports what is queued and stops the export
  // thread, waiting at most `timeout`; past it the export in flight is
  // abandoned and an error names what was lost. A second call fails.
  core::Status shutdown(std::chrono::milliseconds timeout) const;

  // Exported, dropped and failed span counts so far (zero for noop()).
  otlp::BatchStats stats() const;

 private:
  friend class Tracer;
  friend class TraceSpan;
  struct Impl;
  explicit TracerProvider(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The process-wide provider: the one init_tracing installed, else a no-op one.
std::shared_ptr<TracerProvider> global_tracer_provider();
// Replaces the process-wide provider; null restores the no-op one.
void set_global_tracer_provider(std::shared_ptr<TracerProvider> provider);

// Export off: logs INFO "OpenTelemetry tracing disabled" and yields null.
// Export on: builds the provider (TracingInit "OTLP endpoint required when
// tracing is enabled" without an endpoint; TracingInit with the exporter's
// error when it cannot be built), installs it process-wide, logs INFO
// "OpenTelemetry tracing initialized" and yields it.
core::Result<std::shared_ptr<TracerProvider>> init_tracing(const TracingConfig& config);
// Shuts the provider down, waiting at most kTracingShutdownTimeout; a failure
// is logged as WARN "Error shutting down tracer provider: <error>" and goes no
// further. Nothing when the provider is null.
void shutdown_tracing(std::shared_ptr<TracerProvider> provider);

}  // namespace korvan::obs
