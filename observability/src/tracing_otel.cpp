#include "observability/src/tracing_otel.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <random>
#include <thread>

#include "observability/otlp/src/grpc_exporter.hpp"
#include "observability/otlp/src/sampler.hpp"
#include "observability/src/error.hpp"
#include "observability/src/log.hpp"

namespace korvan::obs {

namespace {

constexpr std::string_view kTarget = "korvan_observability::tracing_otel";
constexpr std::string_view kServiceVersion = "0.1.0";

std::uint64_t unix_nanos_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Ids come from a per-thread generator, so starting spans on many threads
// takes no lock. Seeded from the system's entropy source: trace ids must not
// repeat across processes, and the sampler reads them as uniform numbers.
std::mt19937_64& id_generator() {
  thread_local std::mt19937_64 generator([] {
    std::random_device entropy;
    std::seed_seq seed{entropy(), entropy(), entropy(), entropy()};
    return std::mt19937_64(seed);
  }());
  return generator;
}

template <std::size_t N>
std::array<std::uint8_t, N> random_id() {
  std::array<std::uint8_t, N> id{};
  do {
    for (std::size_t i = 0; i < N; i += 8) {
      std::uint64_t r = id_generator()();
      for (std::size_t j = 0; j < 8 && i + j < N; ++j) id[i + j] = static_cast<std::uint8_t>(r >> (8 * j));
    }
  } while (otlp::is_zero(id));  // all zero is the invalid id
  return id;
}

// The registration outlives every static destructor on purpose: a provider
// still installed at exit would otherwise be torn down while gRPC's own
// globals are going away. Its export thread simply ends with the process.
struct GlobalProvider {
  std::mutex mu;
  std::shared_ptr<TracerProvider> provider;
};
GlobalProvider& global() {
  static auto* g = new GlobalProvider;
  return *g;
}

// Logs the first failure of a run of failed exports as a warning, the rest at
// debug level, and the recovery. Runs on the export thread only.
otlp::ExportObserver export_logger() {
  return [failing = false](const core::Status& outcome, std::size_t spans) mutable {
    if (outcome) {
      if (failing) KORVAN_INFO(kTarget, "Span export recovered");
      failing = false;
      return;
    }
    if (!failing) {
      KORVAN_WARN(kTarget, "Failed to export spans",
                  {{"error", outcome.error().flat()}, {"spans", spans}});
    } else {
      KORVAN_DEBUG(kTarget, "Failed to export spans",
                   {{"error", outcome.error().flat()}, {"spans", spans}});
    }
    failing = true;
  };
}

}  // namespace

struct TracerProvider::Impl {
  otlp::Sampler sampler = otlp::Sampler::from_ratio(0.0);
  std::unique_ptr<otlp::BatchSpanProcessor> processor;  // null: the no-op provider
};

TracerProvider::TracerProvider(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TracerProvider::~TracerProvider() = default;

core::Result<std::shared_ptr<TracerProvider>> TracerProvider::create(const TracingConfig& config) {
  if (!config.endpoint)
    return observability_error(Errc::TracingInit, "OTLP endpoint required when tracing is enabled");
  otlp::GrpcExporterOptions exporter_options;
  exporter_options.endpoint = *config.endpoint;
  exporter_options.resource = {{"service.name", config.service_name},
                               {"service.version", std::string(kServiceVersion)}};
  auto exporter = otlp::make_grpc_exporter(std::move(exporter_options));
  if (!exporter) return observability_error(Errc::TracingInit, exporter.error().flat());

  otlp::BatchOptions batch;
  batch.max_queue_size = config.max_queue_size;
  batch.max_export_batch_size = config.max_export_batch_size;
  batch.scheduled_delay = std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(
      config.scheduled_delay_ms, std::numeric_limits<std::int64_t>::max())));

  auto impl = std::make_unique<Impl>();
  impl->sampler = otlp::Sampler::from_ratio(config.sampling_ratio);
  impl->processor = otlp::BatchSpanProcessor::start(std::move(*exporter), batch, export_logger());
  return std::shared_ptr<TracerProvider>(new TracerProvider(std::move(impl)));
}

std::shared_ptr<TracerProvider> TracerProvider::noop() {
  static const auto* provider =
      new std::shared_ptr<TracerProvider>(new TracerProvider(std::make_unique<Impl>()));
  return *provider;
}

Tracer TracerProvider::tracer(std::string scope_name, std::string scope_version) const {
  return Tracer(shared_from_this(), std::make_shared<const otlp::InstrumentationScope>(
                                        otlp::InstrumentationScope{std::move(scope_name),
                                                                   std::move(scope_version)}));
}

core::Status TracerProvider::force_flush(std::chrono::milliseconds timeout) const {
  if (!impl_->processor) return core::ok();
  return impl_->processor->force_flush(timeout);
}

core::Status TracerProvider::shutdown(std::chrono::milliseconds timeout) const {
  if (!impl_->processor) return core::ok();
  return impl_->processor->shutdown(timeout);
}

otlp::BatchStats TracerProvider::stats() const {
  if (!impl_->processor) return {};
  return impl_->processor->stats();
}

TraceSpan Tracer::start_span(std::string name, SpanOptions options) const {
  TraceSpan span;
  const TracerProvider::Impl& provider = *provider_->impl_;
  span.context_.trace_id =
      options.parent.is_valid() ? options.parent.trace_id : random_id<16>();
  span.context_.span_id = random_id<8>();
  span.context_.sampled =
      provider.processor != nullptr && provider.sampler.should_sample(span.context_.trace_id);
  if (!span.context_.sampled) return span;

  auto record = std::make_unique<otlp::SpanRecord>();
  record->trace_id = span.context_.trace_id;
  record->span_id = span.context_.span_id;
  if (options.parent.is_valid()) record->parent_span_id = options.parent.span_id;
  record->name = std::move(name);
  record->kind = options.kind;
  record->attributes = std::move(options.attributes);
  record->scope = scope_;
  record->start_unix_nano = unix_nanos_now();
  span.record_ = std::move(record);
  span.provider_ = provider_;
  return span;
}

TraceSpan& TraceSpan::operator=(TraceSpan&& other) noexcept {
  if (this != &other) {
    end();
    context_ = other.context_;
    record_ = std::move(other.record_);
    provider_ = std::move(other.provider_);
  }
  return *this;
}

TraceSpan::~TraceSpan() { end(); }

void TraceSpan::set_attribute(std::string key, AttributeValue value) {
  if (!record_) return;
  for (auto& a : record_->attributes) {
    if (a.key == key) {
      a.value = std::move(value);
      return;
    }
  }
  record_->attributes.push_back({std::move(key), std::move(value)});
}

void TraceSpan::add_event(std::string name, std::vector<Attribute> attributes) {
  if (!record_) return;
  record_->events.push_back({unix_nanos_now(), std::move(name), std::move(attributes)});
}

void TraceSpan::set_status(StatusCode code, std::string message) {
  if (!record_) return;
  record_->status = code;
  // A description belongs to errors only.
  record_->status_message = code == StatusCode::Error ? std::move(message) : std::string();
}

void TraceSpan::end() {
  if (!record_) return;
  record_->end_unix_nano = unix_nanos_now();
  provider_->impl_->processor->on_end(std::move(record_));
  provider_.reset();
}

std::shared_ptr<TracerProvider> global_tracer_provider() {
  std::lock_guard lock(global().mu);
  return global().provider ? global().provider : TracerProvider::noop();
}

void set_global_tracer_provider(std::shared_ptr<TracerProvider> provider) {
  std::shared_ptr<TracerProvider> previous;
  {
    std::lock_guard lock(global().mu);
    previous = std::exchange(global().provider, std::move(provider));
  }
  // `previous` may be the last owner: its export thread is joined here,
  // outside the lock.
}

core::Result<std::shared_ptr<TracerProvider>> init_tracing(const TracingConfig& config) {
  if (!config.enabled) {
    KORVAN_INFO(kTarget, "OpenTelemetry tracing disabled");
    return std::shared_ptr<TracerProvider>();
  }
  auto provider = KORVAN_TRY(TracerProvider::create(config));
  set_global_tracer_provider(provider);
  KORVAN_INFO(kTarget, "OpenTelemetry tracing initialized",
              {{"endpoint", *config.endpoint},
               {"service_name", config.service_name},
               {"sampling_ratio", config.sampling_ratio}});
  return provider;
}

void shutdown_tracing(std::shared_ptr<TracerProvider> provider) {
  if (!provider) return;
  core::Status done = provider->shutdown(kTracingShutdownTimeout);
  if (!done)
    KORVAN_WARN(kTarget, "Error shutting down tracer provider: " + done.error().flat());
}

}  // namespace korvan::obs
