#pragma once
// Finished spans as the exporter sends them: the plain record the tracer
// fills in while a span runs and hands to the span processor when it ends.
// No gRPC or protobuf here; the wire conversion lives in grpc_exporter.cpp.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvan::obs::otlp {

// 16 bytes; all zero is the invalid id.
using TraceId = std::array<std::uint8_t, 16>;
// 8 bytes; all zero is the invalid id (and, as a parent, means "root").
using SpanId = std::array<std::uint8_t, 8>;

template <std::size_t N>
bool is_zero(const std::array<std::uint8_t, N>& id) {
  for (auto b : id)
    if (b != 0) return false;
  return true;
}

// Lower-case hex, two digits per byte.
template <std::size_t N>
std::string to_hex(const std::array<std::uint8_t, N>& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * N, '0');
  for (std::size_t i = 0; i < N; ++i) {
    out[2 * i] = kDigits[id[i] >> 4];
    out[2 * i + 1] = kDigits[id[i] & 0xf];
  }
  return out;
}

// The value kinds an OTLP attribute can take that this system uses.
using AttributeValue = std::variant<std::string, bool, std::int64_t, double>;

struct Attribute {
  std::string key;
  AttributeValue value;
};

enum class SpanKind { Internal, Server, Client, Producer, Consumer };
enum class StatusCode { Unset, Ok, Error };

struct SpanEvent {
  std::uint64_t time_unix_nano = 0;
  std::string name;
  std::vector<Attribute> attributes;
};

// The library (or component) that made a span; shared by all its spans.
struct InstrumentationScope {
  std::string name;
  std::string version;
};

struct SpanRecord {
  TraceId trace_id{};
  SpanId span_id{};
  SpanId parent_span_id{};  // zero for a root span
  bool sampled = true;
  std::string name;
  SpanKind kind = SpanKind::Internal;
  std::uint64_t start_unix_nano = 0;
  std::uint64_t end_unix_nano = 0;
  std::vector<Attribute> attributes;
  std::vector<SpanEvent> events;
  StatusCode status = StatusCode::Unset;
  std::string status_message;
  std::shared_ptr<const InstrumentationScope> scope;
};

}  // namespace korvan::obs::otlp
