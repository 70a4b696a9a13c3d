#pragma once
// The OTLP span exporter over gRPC, and the reading of the collector URL.
// Plain header: gRPC and protobuf stay inside grpc_exporter.cpp.
//
// Collector URLs:
//   http://host:port    plain-text channel (port 80 when omitted)
//   https://host:port   TLS, server certificate checked against the system
//                       CA bundle (SSL_CERT_FILE when set, else OpenSSL's
//                       default file) and the host name (port 443 when omitted)
//   host:port           plain-text channel; the port is required
// A host is a DNS name, an IPv4 address or a bracketed IPv6 address. Anything
// after the authority (a path such as "/") is ignored: the gRPC method names
// the service. User information ("user:pass@") is refused, so that no secret
// can reach the logs through the endpoint.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/error.hpp"
#include "observability/otlp/src/exporter.hpp"

namespace korvan::obs::otlp {

struct CollectorEndpoint {
  std::string host;  // IPv6 without brackets
  std::uint16_t port = 0;
  bool tls = false;
  // "host:port" with IPv6 bracketed, as a gRPC target.
  std::string authority() const;
};

core::Result<CollectorEndpoint> parse_collector_endpoint(std::string_view url);

struct GrpcExporterOptions {
  std::string endpoint;                 // collector URL, as above
  std::vector<Attribute> resource;      // attributes of every exported span's resource
  std::chrono::milliseconds timeout{10000};  // per export call
};

// Builds the exporter. The channel connects lazily: an unreachable collector
// is no error here, only for the exports. Fails on a malformed endpoint and
// on an unreadable CA bundle for https.
core::Result<SpanExporterPtr> make_grpc_exporter(GrpcExporterOptions options);

}  // namespace korvan::obs::otlp
