#pragma once
// The boundary between the program and the gRPC half of the OTLP exporter.
//
// gRPC, protobuf and the generated trace-service code live in a module of
// their own (korvan-otlp-grpc.so) that the program loads the first time a
// trace exporter is made. Linked into the program they ran some 350 static
// initialisers and relocated their tables at every start of every command,
// tracing on or off.
//
// Only standard-library types and the plain span records cross this
// boundary, so the module needs nothing of the rest of the program; program
// and module are built by the same compiler from the same headers. The module
// is never unloaded.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "observability/otlp/src/span_data.hpp"

namespace korvan::obs::otlp::grpc_module {

struct ChannelOptions {
  std::string target;          // gRPC target, e.g. "dns:///collector:4317"
  std::string authority;       // "host:port", for messages
  bool tls = false;
  std::string pem_root_certs;  // with tls: the trusted roots
  std::string user_agent_prefix;
  int max_reconnect_backoff_ms = 5000;
  std::vector<Attribute> resource;  // attributes of every exported span's resource
  std::chrono::milliseconds timeout{10000};  // per export call
};

// One channel to a collector. The contract of SpanExporter (exporter.hpp),
// with errors as text: "" is full acceptance.
class TraceChannel {
 public:
  virtual ~TraceChannel() = default;
  virtual std::string export_spans(const std::vector<std::unique_ptr<SpanRecord>>& batch) = 0;
  virtual void cancel() = 0;
};

// The module's one exported function, looked up by this name: a new channel,
// or null with `error` set.
using OpenFunction = TraceChannel* (*)(const ChannelOptions& options, std::string& error);
inline constexpr const char* kOpenSymbol = "korvan_otlp_open_trace_channel";
inline constexpr const char* kModuleFile = "korvan-otlp-grpc.so";

}  // namespace korvan::obs::otlp::grpc_module
