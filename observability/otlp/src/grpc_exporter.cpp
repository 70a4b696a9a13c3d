#include "observability/otlp/src/grpc_exporter.hpp"

#include <grpcpp/grpcpp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace korvan::obs::otlp {

namespace {

namespace pb_collector = opentelemetry::proto::collector::trace::v1;
namespace pb_common = opentelemetry::proto::common::v1;
namespace pb_resource = opentelemetry::proto::resource::v1;
namespace pb_trace = opentelemetry::proto::trace::v1;

core::Error endpoint_error(std::string_view url, std::string_view reason) {
  return core::Error::make("invalid OTLP endpoint \"" + std::string(url) + "\": " +
                           std::string(reason));
}

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

bool is_ipv6_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
         c == '.';
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The system's CA bundle as one PEM text. gRPC would otherwise trust its own
// bundled roots, not the ones this machine's administrator manages.
core::Result<std::string> system_root_certificates() {
  const char* env = std::getenv(X509_get_default_cert_file_env());
  std::string path = (env && *env) ? env : X509_get_default_cert_file();
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || text.str().empty())
    return core::Error::make("Failed to read the system CA certificates from " + path);
  return text.str();
}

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

class GrpcSpanExporter final : public SpanExporter {
 public:
  GrpcSpanExporter(std::shared_ptr<grpc::Channel> channel, std::string authority,
                   pb_resource::Resource resource, std::chrono::milliseconds timeout)
      : stub_(pb_collector::TraceService::NewStub(channel)),
        authority_(std::move(authority)),
        resource_(std::move(resource)),
        timeout_(timeout) {}

  // SpanExporter
  core::Status export_spans(const SpanBatch& batch) override {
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
      if (cancelled_) return core::Error::make("the OTLP exporter was cancelled");
      in_flight_ = &context;
    }
    pb_collector::ExportTraceServiceResponse response;
    grpc::Status status = stub_->Export(&context, request, &response);
    {
      std::lock_guard lock(mu_);
      in_flight_ = nullptr;
    }
    if (!status.ok())
      return core::Error::make("OTLP export to " + authority_ + " failed: " +
                               code_name(status.error_code()) +
                               (status.error_message().empty() ? "" : ": " + status.error_message()));
    if (response.has_partial_success() && response.partial_success().rejected_spans() > 0) {
      const auto& partial = response.partial_success();
      return core::Error::make("the collector rejected " + std::to_string(partial.rejected_spans()) +
                               " of " + std::to_string(batch.size()) + " spans" +
                               (partial.error_message().empty() ? "" : ": " + partial.error_message()));
    }
    return core::ok();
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

std::string CollectorEndpoint::authority() const {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

core::Result<CollectorEndpoint> parse_collector_endpoint(std::string_view url) {
  CollectorEndpoint ep;
  std::string_view rest = url;
  std::optional<std::uint16_t> default_port;
  if (auto sep = url.find("://"); sep != std::string_view::npos) {
    const std::string scheme = lower(url.substr(0, sep));
    if (scheme == "http") {
      default_port = 80;
    } else if (scheme == "https") {
      ep.tls = true;
      default_port = 443;
    } else {
      return endpoint_error(url, "unsupported scheme \"" + scheme + "\" (use http or https)");
    }
    rest = url.substr(sep + 3);
  }
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Checked before anything echoes the URL: user information may be a secret.
  if (authority.find('@') != std::string_view::npos)
    return core::Error::make("invalid OTLP endpoint: user information is not supported");
  if (authority.empty()) return endpoint_error(url, "no host");

  std::string_view host;
  std::string_view port_text;
  bool has_port = false;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return endpoint_error(url, "unterminated IPv6 address");
    host = authority.substr(1, close - 1);
    for (char c : host)
      if (!is_ipv6_char(c)) return endpoint_error(url, "malformed IPv6 address");
    if (host.find(':') == std::string_view::npos)
      return endpoint_error(url, "malformed IPv6 address");
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return endpoint_error(url, "unexpected text after the address");
      has_port = true;
      port_text = after.substr(1);
    }
  } else {
    const auto colon = authority.find(':');
    if (colon != std::string_view::npos && authority.find(':', colon + 1) != std::string_view::npos)
      return endpoint_error(url, "an IPv6 address must be in brackets");
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(colon + 1);
    }
    for (char c : host)
      if (!is_host_char(c)) return endpoint_error(url, "invalid character in the host");
  }
  if (host.empty()) return endpoint_error(url, "no host");
  ep.host = std::string(host);

  if (has_port) {
    if (port_text.empty() || port_text.size() > 5) return endpoint_error(url, "invalid port");
    unsigned port = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return endpoint_error(url, "invalid port");
      port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port == 0 || port > 65535) return endpoint_error(url, "invalid port");
    ep.port = static_cast<std::uint16_t>(port);
  } else if (default_port) {
    ep.port = *default_port;
  } else {
    return endpoint_error(url, "no port (write host:port, or an http:// or https:// URL)");
  }
  return ep;
}

core::Result<SpanExporterPtr> make_grpc_exporter(GrpcExporterOptions options) {
  CollectorEndpoint ep = KORVAN_TRY(parse_collector_endpoint(options.endpoint));
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (ep.tls) {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = KORVAN_TRY(system_root_certificates());
    credentials = grpc::SslCredentials(ssl);
  } else {
    credentials = grpc::InsecureChannelCredentials();
  }
  grpc::ChannelArguments args;
  // A collector that was down is tried again within seconds, not the
  // two minutes of gRPC's default back-off ceiling.
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 5000);
  args.SetUserAgentPrefix("korvan/0.1.0");
  const std::string authority = ep.authority();
  auto channel = grpc::CreateCustomChannel("dns:///" + authority, credentials, args);
  if (!channel) return core::Error::make("Failed to create a gRPC channel to " + authority);

  pb_resource::Resource resource;
  add_attributes(*resource.mutable_attributes(), options.resource);
  return SpanExporterPtr(std::make_unique<GrpcSpanExporter>(std::move(channel), authority,
                                                            std::move(resource), options.timeout));
}

}  // namespace korvan::obs::otlp
