// The gRPC half of the OTLP span exporter, built as the loadable module
// korvan-otlp-grpc.so (see src/grpc_module.hpp): the conversion of span
// records to the wire messages and the trace-service channel.

#include <grpcpp/grpcpp.h>

#include <mutex>
#include <unordered_map>

#include "observability/otlp/src/grpc_module.hpp"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace korvan::obs::otlp {

namespace {

namespace pb_collector = opentelemetry::proto::collector::trace::v1;
namespace pb_common = opentelemetry::proto::common::v1;
namespace pb_resource = opentelemetry::proto::resource::v1;
namespace pb_trace = opentelemetry::proto::trace::v1;

void set_value(pb_common::AnyValue& out, const AttributeValue& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) out.set_string_value(v);
        else if constexpr (std::is_same_v<T, bool>) out.set_bool_value(v);
        else if constexpr (std::is_same_v<T, std::int64_t>) out.set_int_value(v);
        else out.set_double_value(v);
      },
      value);
}

void add_attributes(google::protobuf::RepeatedPtrField<pb_common::KeyValue>& out,
                    const std::vector<Attribute>& attributes) {
  out.Reserve(static_cast<int>(attributes.size()));
  for (const auto& a : attributes) {
    auto* kv = out.Add();
    kv->set_key(a.key);
    set_value(*kv->mutable_value(), a.value);
  }
}

pb_trace::Span::SpanKind wire_kind(SpanKind kind) {
  switch (kind) {
    case SpanKind::Internal: return pb_trace::Span::SPAN_KIND_INTERNAL;
    case SpanKind::Server: return pb_trace::Span::SPAN_KIND_SERVER;
    case SpanKind::Client: return pb_trace::Span::SPAN_KIND_CLIENT;
    case SpanKind::Producer: return pb_trace::Span::SPAN_KIND_PRODUCER;
    case SpanKind::Consumer: return pb_trace::Span::SPAN_KIND_CONSUMER;
  }
  return pb_trace::Span::SPAN_KIND_UNSPECIFIED;
}

pb_trace::Status::StatusCode wire_status(StatusCode code) {
  switch (code) {
    case StatusCode::Unset: return pb_trace::Status::STATUS_CODE_UNSET;
    case StatusCode::Ok: return pb_trace::Status::STATUS_CODE_OK;
    case StatusCode::Error: return pb_trace::Status::STATUS_CODE_ERROR;
  }
  return pb_trace::Status::STATUS_CODE_UNSET;
}

template <std::size_t N>
std::string bytes_of(const std::array<std::uint8_t, N>& id) {
  return std::string(reinterpret_cast<const char*>(id.data()), N);
}

void fill_span(pb_trace::Span& out, const SpanRecord& span) {
  out.set_trace_id(bytes_of(span.trace_id));
  out.set_span_id(bytes_of(span.span_id));
  if (!is_zero(span.parent_span_id)) out.set_parent_span_id(bytes_of(span.parent_span_id));
  // The low byte carries the W3C trace flags, of which bit 0 is "sampled".
  out.set_flags(span.sampled ? 1u : 0u);
  out.set_name(span.name);
  out.set_kind(wire_kind(span.kind));
  out.set_start_time_unix_nano(span.start_unix_nano);
  out.set_end_time_unix_nano(span.end_unix_nano);
  add_attributes(*out.mutable_attributes(), span.attributes);
  for (const auto& e : span.events) {
    auto* event = out.add_events();
    event->set_time_unix_nano(e.time_unix_nano);
    event->set_name(e.name);
    add_attributes(*event->mutable_attributes(), e.attributes);
  }
  if (span.status != StatusCode::Unset) {
    out.mutable_status()->set_code(wire_status(span.status));
    out.mutable_status()->set_message(span.status_message);
  }
}

class GrpcTraceChannel final : public grpc_module::TraceChannel {
 public:
  GrpcTraceChannel(std::shared_ptr<grpc::Channel> channel, std::string authority,
                   pb_resource::Resource resource, std::chrono::milliseconds timeout)
      : stub_(pb_collector::TraceService::NewStub(channel)),
        authority_(std::move(authority)),
        resource_(std::move(resource)),
        timeout_(timeout) {}

  std::string export_spans(const std::vector<std::unique_ptr<SpanRecord>>& batch) override {
    pb_collector::ExportTraceServiceRequest request;
    auto* resource_spans = request.add_resource_spans();
    *resource_spans->mutable_resource() = resource_;
    // Spans are grouped by the scope that made them, in order of first use.
    std::unordered_map<const InstrumentationScope*, pb_trace::ScopeSpans*> by_scope;
    for (const auto& span : batch) {
      auto [it, fresh] = by_scope.try_emplace(span->scope.get(), nullptr);
      if (fresh) {
        it->second = resource_spans->add_scope_spans();
        if (span->scope) {
          it->second->mutable_scope()->set_name(span->scope->name);
          it->second->mutable_scope()->set_version(span->scope->version);
        }
      }
      fill_span(*it->second->add_spans(), *span);
    }

    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + timeout_);
    {
      std::lock_guard lock(mu_);
      if (cancelled_) return "the OTLP exporter was cancelled";
      in_flight_ = &context;
    }
    pb_collector::ExportTraceServiceResponse response;
    grpc::Status status = stub_->Export(&context, request, &response);
    {
      std::lock_guard lock(mu_);
      in_flight_ = nullptr;
    }
    if (!status.ok())
      return "OTLP export to " + authority_ + " failed: " + code_name(status.error_code()) +
             (status.error_message().empty() ? "" : ": " + status.error_message());
    if (response.has_partial_success() && response.partial_success().rejected_spans() > 0) {
      const auto& partial = response.partial_success();
      return "the collector rejected " + std::to_string(partial.rejected_spans()) + " of " +
             std::to_string(batch.size()) + " spans" +
             (partial.error_message().empty() ? "" : ": " + partial.error_message());
    }
    return {};
  }

  void cancel() override {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    // Also effective when the call has not started yet: the context remembers
    // the cancellation and applies it as the call begins.
    if (in_flight_) in_flight_->TryCancel();
  }

 private:
  static std::string code_name(grpc::StatusCode code) {
    switch (code) {
      case grpc::StatusCode::OK: return "ok";
      case grpc::StatusCode::CANCELLED: return "cancelled";
      case grpc::StatusCode::UNKNOWN: return "unknown";
      case grpc::StatusCode::INVALID_ARGUMENT: return "invalid argument";
      case grpc::StatusCode::DEADLINE_EXCEEDED: return "deadline exceeded";
      case grpc::StatusCode::NOT_FOUND: return "not found";
      case grpc::StatusCode::ALREADY_EXISTS: return "already exists";
      case grpc::StatusCode::PERMISSION_DENIED: return "permission denied";
      case grpc::StatusCode::RESOURCE_EXHAUSTED: return "resource exhausted";
      case grpc::StatusCode::FAILED_PRECONDITION: return "failed precondition";
      case grpc::StatusCode::ABORTED: return "aborted";
      case grpc::StatusCode::OUT_OF_RANGE: return "out of range";
      case grpc::StatusCode::UNIMPLEMENTED: return "unimplemented";
      case grpc::StatusCode::INTERNAL: return "internal";
      case grpc::StatusCode::UNAVAILABLE: return "unavailable";
      case grpc::StatusCode::DATA_LOSS: return "data loss";
      case grpc::StatusCode::UNAUTHENTICATED: return "unauthenticated";
      default: return "status " + std::to_string(static_cast<int>(code));
    }
  }

  const std::unique_ptr<pb_collector::TraceService::Stub> stub_;
  const std::string authority_;
  const pb_resource::Resource resource_;
  const std::chrono::milliseconds timeout_;

  std::mutex mu_;  // guards the two below
  bool cancelled_ = false;
  grpc::ClientContext* in_flight_ = nullptr;
};

}  // namespace

}  // namespace korvan::obs::otlp

extern "C" __attribute__((visibility("default"))) korvan::obs::otlp::grpc_module::TraceChannel*
korvan_otlp_open_trace_channel(const korvan::obs::otlp::grpc_module::ChannelOptions& options,
                               std::string& error) {
  namespace otlp = korvan::obs::otlp;
  try {
    std::shared_ptr<grpc::ChannelCredentials> credentials;
    if (options.tls) {
      grpc::SslCredentialsOptions ssl;
      ssl.pem_root_certs = options.pem_root_certs;
      credentials = grpc::SslCredentials(ssl);
    } else {
      credentials = grpc::InsecureChannelCredentials();
    }
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, options.max_reconnect_backoff_ms);
    args.SetUserAgentPrefix(options.user_agent_prefix);
    auto channel = grpc::CreateCustomChannel(options.target, credentials, args);
    if (!channel) {
      error = "Failed to create a gRPC channel to " + options.authority;
      return nullptr;
    }
    otlp::pb_resource::Resource resource;
    otlp::add_attributes(*resource.mutable_attributes(), options.resource);
    return new otlp::GrpcTraceChannel(std::move(channel), options.authority, std::move(resource),
                                      options.timeout);
  } catch (const std::exception& e) {
    error = std::string("Failed to create a gRPC channel to ") + options.authority + ": " + e.what();
    return nullptr;
  }
}
